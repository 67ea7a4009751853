#pragma once
/* Socket families, types, levels and SOL_SOCKET options: the C library's
 * copy for the target (PowerPC values in the board build). */
#include <linux/types.h>
#include_next <linux/socket.h>
#include <sys/socket.h>

#ifndef SOL_IP
#define SOL_IP 0
#endif
#ifndef SOL_IPV6
#define SOL_IPV6 41
#endif
#ifndef SOL_TCP
#define SOL_TCP 6
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef SOL_UDPLITE
#define SOL_UDPLITE 136
#endif
#ifndef SOL_PACKET
#define SOL_PACKET 263
#endif

/* SOL_SOCKET: the VRF id of the socket's namespace (get), or the VRF whose
 * namespace the socket moves to (set). */
#define SO_VRFID 100

#include <sys/uio.h>

#ifndef MSG_PROBE
#define MSG_PROBE 0x10          /* do not send, only probe the path */
#endif

/*
 * The kernel's view of a message (sendmsg, recvmsg). The process's own
 * msghdr, iovecs and control messages are in the board's 32-bit layout in
 * both configurations: a 28-byte msghdr, 8-byte iovecs and 12-byte control
 * message headers aligned to 4 bytes. The C library's struct msghdr and
 * struct cmsghdr (and its CMSG_ macros) are the host's and are never used
 * for them. On send msg_control points at the kernel's copy of the control
 * buffer; on receive it is the process's address.
 */
struct kmsghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;  /* iov_base: a user address */
	size_t msg_iovlen;
	void *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};

struct kcmsghdr {
	__u32 cmsg_len;         /* header and data */
	__s32 cmsg_level;
	__s32 cmsg_type;
};

#define KCMSG_ALIGN(len) (((len) + 3u) & ~3u)
#define KCMSG_DATA(cmsg) ((void *)((char *)(cmsg) + KCMSG_ALIGN(sizeof(struct kcmsghdr))))
#define KCMSG_SPACE(len) (KCMSG_ALIGN(sizeof(struct kcmsghdr)) + KCMSG_ALIGN(len))
#define KCMSG_LEN(len) (KCMSG_ALIGN(sizeof(struct kcmsghdr)) + (len))

static inline struct kcmsghdr *kcmsg_firsthdr(const struct kmsghdr *msg)
{
	return msg->msg_controllen >= sizeof(struct kcmsghdr) ? (struct kcmsghdr *)msg->msg_control : NULL;
}
static inline struct kcmsghdr *kcmsg_nxthdr(const struct kmsghdr *msg, struct kcmsghdr *cmsg)
{
	char *next = (char *)cmsg + KCMSG_ALIGN(cmsg->cmsg_len);
	if (next + sizeof(struct kcmsghdr) > (char *)msg->msg_control + msg->msg_controllen)
		return NULL;
	return (struct kcmsghdr *)next;
}
/* A header that lies wholly inside the buffer. */
static inline int KCMSG_OK(const struct kmsghdr *msg, const struct kcmsghdr *cmsg)
{
	return cmsg->cmsg_len >= sizeof(struct kcmsghdr) &&
	       cmsg->cmsg_len <= (unsigned long)((char *)msg->msg_control + msg->msg_controllen - (char *)cmsg);
}
#define for_each_kcmsghdr(cmsg, msg) \
	for (cmsg = kcmsg_firsthdr(msg); cmsg; cmsg = kcmsg_nxthdr(msg, cmsg))

#ifdef __cplusplus
extern "C" {
#endif
/* Writes one control message into the receiver's buffer (user memory);
 * cuts it and sets MSG_CTRUNC when it does not fit. */
int put_cmsg(struct kmsghdr *msg, int level, int type, int len, void *data);
/* The calls of a process: its msghdr at a user address (32-bit layout). */
long sys_sendmsg_sock(struct socket *sock, unsigned long umsg, unsigned int flags);
long sys_recvmsg_sock(struct socket *sock, unsigned long umsg, unsigned int flags);
/* Copies len bytes of the iovecs (user memory) into kernel memory from
 * offset; 0 or -EFAULT. */
int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len);
/* Copies len bytes to the iovecs, advancing them; 0 or -EFAULT. */
int memcpy_toiovec(struct iovec *iov, unsigned char *kdata, int len);
#ifdef __cplusplus
}
#endif
