// The layer-3 block socket options: instance mask, pushed MTU, L3 tag and
// the block itself at SOL_IP and SOL_IPV6, their receive switches and the
// MSS re-sync of TCP sockets.
#include <linux/tcp.h>
#include <linux/ipv6.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <sim/user.h>

#include "sock_fixture.h"

#include <cstring>

using nettest::uget;
using nettest::uput;
namespace snet = sim::net;

namespace {

/* A block of 24 + n bytes: the byte at i is i + 1, then tag, MTU and n. */
std::vector<uint8_t> block(unsigned n, uint16_t mtu = 0, uint32_t tag = 0)
{
	std::vector<uint8_t> b(24 + n);
	for (size_t i = 0; i < b.size(); i++)
		b[i] = (uint8_t)(i + 1);
	struct l3_pkt_info info;
	memcpy(&info, b.data(), 24);
	info.tag = tag;
	info.mtu = mtu;
	info.n = (uint8_t)n;
	memcpy(b.data(), &info, 24);
	return b;
}

class L3OptTest : public nettest::SockTest {
protected:
	int set(struct socket *s, int level, int opt, const std::vector<uint8_t> &v, unsigned int len)
	{
		// v and len are given apart so that a caller can claim more than it brings. The one spare
		// byte lets a length of 89 over an 88-byte block be read in full, so that the refusal is
		// for the length and not for a fault.
		unsigned long a = nettest::ualloc(v.size() + 1);
		nettest::uwrite(a, v.data(), v.size());
		return snet::setsockopt(s, level, opt, a, len);
	}
	int set_int(struct socket *s, int level, int opt, int v)
	{
		return snet::setsockopt(s, level, opt, uput(v), sizeof(v));
	}
	/* A get with a buffer of len bytes: the result, the bytes copied. */
	int get(struct socket *s, int level, int opt, int len, std::vector<uint8_t> *out)
	{
		// A negative length gets an 8-byte buffer, as it would otherwise become a huge allocation.
		// The length word is read and written by the call, so the bytes are counted from what it
		// holds afterwards: asking 200 for an n 64 block gives 88.
		unsigned long buf = nettest::ualloc(len > 0 ? len + 8 : 8);
		unsigned long lenp = uput(len);
		int err = snet::getsockopt(s, level, opt, buf, lenp);
		if (!err && out) {
			int got = uget<int>(lenp);
			out->resize(got);
			nettest::uread(buf, out->data(), got);
		}
		return err;
	}
	/* The first len bytes of the socket's stored block. */
	std::vector<uint8_t> stored(struct socket *s, size_t len = L3_PKT_INFO_MAX_LEN)
	{
		// Looks at the kernel's record itself, because a get stops after 24 + n bytes and cannot
		// show what lies in the storage beyond.
		const uint8_t *p = (const uint8_t *)&inet_sk(s->sk)->l3.l3_info;
		return std::vector<uint8_t>(p, p + len);
	}
	u16 flags(struct socket *s) { return inet_sk(s->sk)->cmsg_flags; }
};

TEST_F(L3OptTest, InstanceMaskLengthsAndFaults)
{
	struct socket *s = sock(&init_net, AF_INET, SOCK_DGRAM);
	std::vector<uint8_t> m16(16);
	for (int i = 0; i < 16; i++)
		m16[i] = (uint8_t)(0xa0 + i);
	// The mask needs 8 bytes: 7 is refused before anything is stored, 16 is taken and the rest
	// ignored. A get cuts instead, to the smaller of the buffer and the mask, so 16 gives 8 and 3
	// gives 3.
	EXPECT_EQ(set(s, SOL_IP, IP_INSTANCE_MASK, m16, 7), -EINVAL);
	EXPECT_EQ(inet_sk(s->sk)->l3.sk_inst_mask, 0u);
	EXPECT_EQ(set(s, SOL_IP, IP_INSTANCE_MASK, m16, 16), 0);
	u64 want;
	memcpy(&want, m16.data(), 8);
	EXPECT_EQ(inet_sk(s->sk)->l3.sk_inst_mask, want) << "the first 8 bytes";

	std::vector<uint8_t> got;
	ASSERT_EQ(get(s, SOL_IP, IP_INSTANCE_MASK, 16, &got), 0);
	EXPECT_EQ(got, std::vector<uint8_t>(m16.begin(), m16.begin() + 8));
	ASSERT_EQ(get(s, SOL_IP, IP_INSTANCE_MASK, 3, &got), 0);
	EXPECT_EQ(got, std::vector<uint8_t>(m16.begin(), m16.begin() + 3));
	EXPECT_EQ(get(s, SOL_IP, IP_INSTANCE_MASK, -1, nullptr), -EINVAL);

	/* A fault in the first word is the int read's -EFAULT; beyond it the
	 * option's own copy gives -EINVAL and leaves the mask. */
	unsigned long four = nettest::ualloc_partial(8, 4);
	EXPECT_EQ(snet::setsockopt(s, SOL_IP, IP_INSTANCE_MASK, four, 8), -EINVAL);
	unsigned long none = nettest::ualloc_partial(8, 0);
	EXPECT_EQ(snet::setsockopt(s, SOL_IP, IP_INSTANCE_MASK, none, 8), -EFAULT);
	EXPECT_EQ(inet_sk(s->sk)->l3.sk_inst_mask, want);

	/* Faults writing the length or the value out. */
	unsigned long lenp = uput(int(8));
	EXPECT_EQ(snet::getsockopt(s, SOL_IP, IP_INSTANCE_MASK, nettest::ualloc_partial(8, 2), lenp), -EFAULT);
	EXPECT_EQ(snet::getsockopt(s, SOL_IP, IP_INSTANCE_MASK, nettest::ualloc(8), nettest::ualloc_partial(4, 4)), 0);
}

TEST_F(L3OptTest, PushMtuAndTagAreSetOnly)
{
	struct socket *s = sock(&init_net, AF_INET, SOCK_DGRAM);
	// The value is clamped to 512 to 9000 and never refused; -1 counts as a huge unsigned number
	// and ends up at 9000. 1500 has to stay last, as the get below expects it.
	struct {
		int value;
		uint16_t stored;
	} mtus[] = {{512, 512}, {511, 512}, {9000, 9000}, {9001, 9000}, {-1, 9000}, {1500, 1500}};
	for (auto &c : mtus) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(set_int(s, SOL_IP, IP_PUSH_MTU, c.value), 0);
		EXPECT_EQ(inet_sk(s->sk)->l3.l3_info.mtu, c.stored);
	}
	/* The MTU alone does not make the block valid; a get shows it. */
	EXPECT_FALSE(inet_sk(s->sk)->l3.l3_flags & L3_INFO_VALID);
	std::vector<uint8_t> got;
	ASSERT_EQ(get(s, SOL_IP, IP_L3_PKT_INFO, 88, &got), 0);
	ASSERT_EQ(got.size(), 24u);
	uint16_t mtu;
	memcpy(&mtu, &got[16], 2);
	EXPECT_EQ(mtu, 1500);

	// A non-zero tag is stored and switches its receive message on; a tag of 0 clears both, so the
	// option serves as value and switch in one.
	EXPECT_EQ(set_int(s, SOL_IP, IP_L3_TAG, 7), 0);
	EXPECT_EQ(inet_sk(s->sk)->l3.l3_info.tag, 7u);
	EXPECT_TRUE(flags(s) & IP_CMSG_L3_TAG);
	EXPECT_EQ(set_int(s, SOL_IP, IP_L3_TAG, 0), 0);
	EXPECT_EQ(inet_sk(s->sk)->l3.l3_info.tag, 0u);
	EXPECT_FALSE(flags(s) & IP_CMSG_L3_TAG);
	/* A one-byte value is read as an unsigned byte. */
	EXPECT_EQ(set(s, SOL_IP, IP_L3_TAG, {0xff}, 1), 0);
	EXPECT_EQ(inet_sk(s->sk)->l3.l3_info.tag, 0xffu);
	EXPECT_EQ(snet::setsockopt(s, SOL_IP, IP_L3_TAG, nettest::ualloc_partial(4, 0), 4), -EFAULT);

	EXPECT_EQ(get(s, SOL_IP, IP_PUSH_MTU, 4, nullptr), -ENOPROTOOPT);
	EXPECT_EQ(get(s, SOL_IP, IP_L3_TAG, 4, nullptr), -ENOPROTOOPT);
	EXPECT_FALSE(flags(s) & IP_CMSG_L3_PKT_INFO) << "nothing here switches message 104";
}

TEST_F(L3OptTest, Ipv4BlockLengthsNAndFaults)
{
	struct socket *s = sock(&init_net, AF_INET, SOCK_DGRAM);
	std::vector<uint8_t> got;

	ASSERT_EQ(get(s, SOL_IP, IP_L3_PKT_INFO, 88, &got), 0);
	EXPECT_EQ(got, std::vector<uint8_t>(24, 0)) << "a socket that never had one";

	auto b64 = block(64, 1500, 9);
	ASSERT_EQ(set(s, SOL_IP, IP_L3_PKT_INFO, b64, 88), 0);
	EXPECT_TRUE(inet_sk(s->sk)->l3.l3_flags & L3_INFO_VALID);
	EXPECT_TRUE(flags(s) & IP_CMSG_L3_PKT_INFO);
	ASSERT_EQ(get(s, SOL_IP, IP_L3_PKT_INFO, 200, &got), 0);
	EXPECT_EQ(got, b64);
	ASSERT_EQ(get(s, SOL_IP, IP_L3_PKT_INFO, 10, &got), 0);
	EXPECT_EQ(got, std::vector<uint8_t>(b64.begin(), b64.begin() + 10));

	/* Refusals switch message 104 off and keep the stored block. */
	struct {
		std::vector<uint8_t> v;
		unsigned int len;
	} refused[] = {{block(0), 23}, {block(65), 89}, {block(65), 88}, {block(64), 89}};
	for (auto &r : refused) {
		SCOPED_TRACE(r.len);
		// The good block is set again in each round, since a refusal switches the message off and
		// the next row would otherwise find it off already.
		ASSERT_EQ(set(s, SOL_IP, IP_L3_PKT_INFO, b64, 88), 0);
		EXPECT_EQ(set(s, SOL_IP, IP_L3_PKT_INFO, r.v, r.len), -EINVAL);
		EXPECT_FALSE(flags(s) & IP_CMSG_L3_PKT_INFO);
		EXPECT_TRUE(inet_sk(s->sk)->l3.l3_flags & L3_INFO_VALID);
		EXPECT_EQ(stored(s, 88), b64);
	}
	/* A fault copying in is -EINVAL and stores nothing. */
	EXPECT_EQ(snet::setsockopt(s, SOL_IP, IP_L3_PKT_INFO, nettest::ualloc_partial(40, 30), 40), -EINVAL);
	EXPECT_EQ(stored(s, 88), b64);

	/* A shorter block is taken; old bytes beyond it stay. */
	auto b0 = block(0, 0, 3);
	ASSERT_EQ(set(s, SOL_IP, IP_L3_PKT_INFO, b0, 24), 0);
	ASSERT_EQ(get(s, SOL_IP, IP_L3_PKT_INFO, 88, &got), 0);
	EXPECT_EQ(got, b0);
	// n 0 makes the get stop at 24 bytes, while byte 24 of the storage still holds 25 from the n
	// 64 block.
	EXPECT_EQ(stored(s)[24], b64[24]);

	/* Faults writing out. */
	unsigned long lenp = uput(int(24));
	EXPECT_EQ(snet::getsockopt(s, SOL_IP, IP_L3_PKT_INFO, nettest::ualloc_partial(24, 10), lenp), -EFAULT);
	EXPECT_EQ(snet::getsockopt(s, SOL_IP, IP_L3_PKT_INFO, nettest::ualloc(24), nettest::ualloc_partial(4, 2)),
		  -EFAULT);
	EXPECT_EQ(get(s, SOL_IP, IP_L3_PKT_INFO, -1, nullptr), -EINVAL);
}

/* A process changing n in its buffer after the kernel read the block
 * cannot get a larger n stored than the one that was tested. */
TEST_F(L3OptTest, NChangedAfterTheCopyIsNotStored)
{
	struct socket *s = sock(&init_net, AF_INET, SOCK_DGRAM);
	auto b = block(4);
	unsigned long a = nettest::ualloc(88);
	nettest::uwrite(a, b.data(), b.size());
	int copies = 0;
	// The hook runs after a copy from user memory and plays a second thread that raises n, at byte
	// 23, to 255. A second read of the buffer would then store 255 or show in the count.
	sim::set_after_copy_from_user([&] {
		copies++;
		uint8_t big = 255;
		sim::user_write(a + 23, &big, 1);
	});
	int err = snet::setsockopt(s, SOL_IP, IP_L3_PKT_INFO, a, 28);
	// The hook holds a reference to the local copies, so it is taken off before the first ASSERT
	// that could leave the function.
	sim::set_after_copy_from_user(nullptr);
	ASSERT_EQ(err, 0);
	EXPECT_EQ(copies, 1) << "the block is read from the process once";
	EXPECT_EQ(inet_sk(s->sk)->l3.l3_info.n, 4);
	std::vector<uint8_t> got;
	ASSERT_EQ(get(s, SOL_IP, IP_L3_PKT_INFO, 255, &got), 0);
	EXPECT_EQ(got, b);
}

/* An outside module may write any n into a socket's block: gets never copy
 * beyond the 88 bytes of storage. */
TEST_F(L3OptTest, ModuleWrittenNIsCutToTheStorage)
{
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family);
		struct socket *s = sock(&init_net, family, SOCK_DGRAM);
		// Writing straight into the record goes round the tests in setsockopt, which would refuse
		// this n. The get must then cut 24 + 200 = 224 to 88.
		struct l3_pkt_info *info = &inet_sk(s->sk)->l3.l3_info;
		memset(info, 0x5c, sizeof(*info));
		info->n = 200;
		std::vector<uint8_t> got;
		ASSERT_EQ(get(s, family == AF_INET ? SOL_IP : SOL_IPV6,
			      family == AF_INET ? IP_L3_PKT_INFO : IPV6_L3_PKT_INFO, 255, &got), 0);
		EXPECT_EQ(got.size(), 88u);
		EXPECT_EQ(memcmp(got.data(), info, 88), 0);
	}
}

TEST_F(L3OptTest, Ipv6BlockMtuBoundsAndGet)
{
	struct socket *s = sock(&init_net, AF_INET6, SOCK_DGRAM);
	// Unlike the clamped IP_PUSH_MTU, an MTU in this block is refused outside 1280 to 9000, though
	// 0 passes. The refused rows come first, so they are compared with the 24 zero bytes of a
	// socket that never had a block.
	struct {
		uint16_t mtu;
		unsigned n;
		unsigned int len;
		int result;
	} cases[] = {
		{1279, 0, 24, -EINVAL}, {9001, 0, 24, -EINVAL}, {0, 65, 89, -EINVAL}, {0, 65, 88, -EINVAL},
		{0, 0, 23, -EINVAL},    {0, 0, 24, 0},          {1280, 8, 32, 0},     {9000, 64, 88, 0},
	};
	std::vector<uint8_t> last(24, 0);
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.mtu << " n " << c.n << " len " << c.len);
		auto b = block(c.n, c.mtu, 5);
		EXPECT_EQ(set(s, SOL_IPV6, IPV6_L3_PKT_INFO, b, c.len), c.result);
		std::vector<uint8_t> got;
		ASSERT_EQ(get(s, SOL_IPV6, IPV6_L3_PKT_INFO, 88, &got), 0);
		if (c.result == 0)
			last = b;
		EXPECT_EQ(got, last) << "a refusal changes nothing";
		// In IPv6 the receive switch is expected to be on exactly when the block is valid; at
		// SOL_IP a refusal turns the switch off while the block stays valid.
		EXPECT_EQ((bool)inet6_sk(s->sk)->rxopt.bits.rxl3info, (bool)(inet_sk(s->sk)->l3.l3_flags & L3_INFO_VALID));
	}
	EXPECT_TRUE(inet6_sk(s->sk)->rxopt.bits.rxl3info);
	EXPECT_EQ(get(s, SOL_IPV6, IPV6_L3_PKT_INFO, -1, nullptr), -EINVAL);
	EXPECT_EQ(snet::setsockopt(s, SOL_IPV6, IPV6_L3_PKT_INFO, nettest::ualloc_partial(40, 30), 40), -EINVAL);
	EXPECT_EQ(snet::setsockopt(s, SOL_IPV6, IPV6_L3_PKT_INFO, nettest::ualloc_partial(40, 0), 40), -EFAULT);
	/* The switch sits between rxpmtu and rxorigdstaddr. */
	union {
		decltype(inet6_sk(s->sk)->rxopt) r;
		u16 all;
	} u = {};
	u.r.bits.rxpmtu = 1;
	u16 pmtu = u.r.all;
	u.r.all = 0;
	u.r.bits.rxl3info = 1;
	u16 l3 = u.r.all;
	u.r.all = 0;
	u.r.bits.rxorigdstaddr = 1;
	u16 orig = u.r.all;
	EXPECT_TRUE((l3 == (pmtu << 1) && orig == (l3 << 1)) || (l3 == (pmtu >> 1) && orig == (l3 >> 1)));
}

TEST_F(L3OptTest, SolIpReachesIpv6TcpAndUdpNotRaw)
{
	// IPv6 TCP and UDP sockets take the SOL_IP options too, and both levels store into the one
	// record in inet_sk. A raw IPv6 socket refuses them at SOL_IP and takes the block at SOL_IPV6.
	for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
		SCOPED_TRACE(type);
		struct socket *s = sock(&init_net, AF_INET6, type);
		EXPECT_EQ(set_int(s, SOL_IP, IP_L3_TAG, 11), 0);
		EXPECT_EQ(inet_sk(s->sk)->l3.l3_info.tag, 11u);
		auto b = block(2, 0, 11);
		EXPECT_EQ(set(s, SOL_IP, IP_L3_PKT_INFO, b, 26), 0);
		std::vector<uint8_t> got;
		ASSERT_EQ(get(s, SOL_IP, IP_L3_PKT_INFO, 88, &got), 0);
		EXPECT_EQ(got, b);
	}
	struct socket *raw = sock(&init_net, AF_INET6, SOCK_RAW, IPPROTO_UDP);
	EXPECT_EQ(set_int(raw, SOL_IP, IP_L3_TAG, 11), -ENOPROTOOPT);
	EXPECT_EQ(get(raw, SOL_IP, IP_L3_PKT_INFO, 88, nullptr), -ENOPROTOOPT);
	EXPECT_EQ(set(raw, SOL_IPV6, IPV6_L3_PKT_INFO, block(0), 24), 0);
}

TEST_F(L3OptTest, MssFollowsTheBlockOnClosedNotListeningTcp)
{
	// The MSS is the MTU less the headers: 1400 - 20 - 20 = 1360 for IPv4 and 1400 - 40 - 20 =
	// 1340 for IPv6, even when set at SOL_IP. An MTU of 300 or 100 is accepted by the option but
	// leaves the MSS alone.
	struct {
		int family;
		int level, opt;
		bool push;      /* IP_PUSH_MTU, else the whole block */
		uint16_t mtu;
		u32 cookie;     /* expected path MTU of the MSS; 0: unchanged */
		u32 mss;
	} cases[] = {
		{AF_INET, SOL_IP, IP_PUSH_MTU, true, 1400, 1400, 1360},
		{AF_INET, SOL_IP, IP_PUSH_MTU, true, 300, 0, 0},
		{AF_INET, SOL_IP, IP_L3_PKT_INFO, false, 2000, 2000, 1960},
		{AF_INET, SOL_IP, IP_L3_PKT_INFO, false, 100, 0, 0},
		{AF_INET6, SOL_IPV6, IPV6_L3_PKT_INFO, false, 1500, 1500, 1440},
		{AF_INET6, SOL_IP, IP_PUSH_MTU, true, 1400, 1400, 1340},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.family << "/" << c.opt << " " << c.mtu);
		for (bool listening : {false, true}) {
			struct socket *s = sock(&init_net, c.family, SOCK_STREAM);
			if (listening)
				ASSERT_EQ(snet::listen(s, 5), 0);
			struct tcp_sock *tp = tcp_sk(s->sk);
			// The value before the option is the expected one for a listening socket or a small
			// MTU; the cookie of a fresh socket is 0.
			u32 mss_before = tp->mss_cache;
			if (c.push)
				ASSERT_EQ(set_int(s, c.level, c.opt, c.mtu), 0);
			else
				ASSERT_EQ(set(s, c.level, c.opt, block(0, c.mtu), 24), 0);
			bool synced = c.cookie && !listening;
			EXPECT_EQ(inet_csk(s->sk)->icsk_pmtu_cookie, synced ? c.cookie : 0u) << listening;
			EXPECT_EQ(tp->mss_cache, synced ? c.mss : mss_before) << listening;
			close(s);
		}
	}
}

} // namespace
