// Sends as the process makes them: a datagram to an address with a
// control buffer, the board's control-message layout and layer-3 blocks.
#pragma once
#include <net/l3_pkt_info.h>
#include <sim/net.h>

#include "net_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>
#include <vector>

namespace nettest {

/* A control message in the board's layout: 12-byte header, 4-aligned; a
 * non-zero len_override goes into the header's length instead. */
inline void add_cmsg(std::vector<uint8_t> &buf, int level, int type, const std::vector<uint8_t> &data,
		     uint32_t len_override = 0)
{
	size_t at = buf.size();
	uint32_t len = len_override ? len_override : 12 + data.size();
	buf.resize(at + ((12 + data.size() + 3) & ~3u));
	int32_t lv = level, ty = type;
	memcpy(&buf[at], &len, 4);
	memcpy(&buf[at + 4], &lv, 4);
	memcpy(&buf[at + 8], &ty, 4);
	memcpy(&buf[at + 12], data.data(), data.size());
}

/* A 24-byte block with tag and MTU. */
inline std::vector<uint8_t> l3_block(uint16_t mtu, uint32_t tag = 0)
{
	struct l3_pkt_info info;
	memset(&info, 0, sizeof(info));
	info.tag = tag;
	info.mtu = mtu;
	std::vector<uint8_t> b(24);
	memcpy(b.data(), &info, 24);
	return b;
}

/* sendmsg of data to addr ("10.0.0.2", "fd00::2") and port with the
 * control buffer ctl and flags. */
inline long send_data(struct socket *s, const char *addr, uint16_t port, const std::vector<uint8_t> &data,
		      const std::vector<uint8_t> &ctl = {}, unsigned int flags = 0)
{
	struct sockaddr_in sin = {};
	struct sockaddr_in6 sin6 = {};
	bool v6 = strchr(addr, ':') != nullptr;
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(port);
	if (v6)
		inet_pton(AF_INET6, addr, &sin6.sin6_addr);
	else
		inet_pton(AF_INET, addr, &sin.sin_addr);
	uint32_t iov[2] = {(uint32_t)ualloc(data.size() + 1), (uint32_t)data.size()};
	uwrite(iov[0], data.data(), data.size());
	uint32_t m[7] = {v6 ? (uint32_t)uput(sin6) : (uint32_t)uput(sin),
			 v6 ? (uint32_t)sizeof(sin6) : (uint32_t)sizeof(sin), (uint32_t)uput(iov), 1, 0,
			 (uint32_t)ctl.size(), 0};
	if (!ctl.empty()) {
		m[4] = (uint32_t)ualloc(ctl.size());
		uwrite(m[4], ctl.data(), ctl.size());
	}
	return sim::net::sendmsg(s, uput(m), flags);
}

/* send_data of len bytes 0, 1, 2, ... */
inline long send_to(struct socket *s, const char *addr, uint16_t port, size_t len,
		    const std::vector<uint8_t> &ctl = {}, unsigned int flags = 0)
{
	std::vector<uint8_t> data(len);
	for (size_t i = 0; i < len; i++)
		data[i] = (uint8_t)i;
	return send_data(s, addr, port, data, ctl, flags);
}

/* The IP packet of a captured frame (after the 14-byte Ethernet header). */
inline const uint8_t *l3_of(const sim::net::Captured &c)
{
	return &c.frame[14];
}

} // namespace nettest
