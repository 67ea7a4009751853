// sendmsg and recvmsg as a process makes them: its msghdr, iovecs and
// control buffer in the board's 32-bit layout, copied in once (the control
// buffer of a send) or written back (the received control messages, the
// flags and the name length), and the iovec copies.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/socket.h>
#include <linux/net.h>
#include <net/sock.h>

#include "net_internal.h"

namespace {
/* The process's msghdr and iovec (32-bit). */
struct umsghdr32 {
	// Addresses are held as u32, not as pointers, so the layout stays 7 * 4 = 28 bytes on a 64-bit
	// host too.
	u32 msg_name;
	u32 msg_namelen;
	u32 msg_iov;
	u32 msg_iovlen;
	u32 msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
struct uiovec32 {
	u32 iov_base;
	u32 iov_len;
};
static_assert(sizeof(umsghdr32) == 28, "board msghdr");
static_assert(sizeof(struct kcmsghdr) == 12, "board cmsghdr");

// Upper bounds on what a process may request: the iovec count and the control buffer size, checked
// before either is allocated.
const unsigned int IOV_MAX_SEGS = 1024;
const unsigned int OPTMEM_MAX = 20480;
} // namespace

int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len)
{
	/* nothing to copy: the walk below would step past the last segment */
	if (len <= 0)
		return 0;
	// Skips whole segments before the offset. With segments of 10 and 20 bytes, offset 12 starts
	// at byte 2 of the second. The iovecs must hold at least offset + len bytes, as their count is
	// not known here.
	while (offset >= (int)iov->iov_len) {
		offset -= iov->iov_len;
		iov++;
	}
	while (len > 0) {
		unsigned char __user *base = (unsigned char __user *)iov->iov_base + offset;
		int copy = min_t(unsigned int, len, iov->iov_len - offset);
		// Only the first segment copied starts inside; the following ones start at their
		// beginning.
		offset = 0;
		if (copy_from_user(kdata, base, copy))
			return -EFAULT;
		len -= copy;
		kdata += copy;
		iov++;
	}
	return 0;
}

int memcpy_toiovec(struct iovec *iov, unsigned char *kdata, int len)
{
	// Unlike memcpy_fromiovecend this uses up the iovecs: base and length move with each copy, so
	// the next call continues where this one stopped.
	while (len > 0) {
		// A segment filled by an earlier call has length 0 and is passed over.
		if (iov->iov_len) {
			int copy = min_t(unsigned int, iov->iov_len, len);
			if (copy_to_user(iov->iov_base, kdata, copy))
				return -EFAULT;
			kdata += copy;
			len -= copy;
			iov->iov_len -= copy;
			iov->iov_base = (char *)iov->iov_base + copy;
		}
		iov++;
	}
	return 0;
}

int put_cmsg(struct kmsghdr *msg, int level, int type, int len, void *data)
{
	struct kcmsghdr __user *cm = (struct kcmsghdr __user *)msg->msg_control;
	struct kcmsghdr cmhdr;
	int cmlen = KCMSG_LEN(len);

	// Without room for even the 12-byte header the message is dropped and flagged. That is no
	// error, so the receive itself still succeeds.
	if (cm == NULL || msg->msg_controllen < sizeof(*cm)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	// A partly fitting message is shortened: 8 data bytes need 12 + 8 = 20, and with 16 left only
	// 4 of them are copied.
	if (msg->msg_controllen < (size_t)cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	cmhdr.cmsg_level = level;
	cmhdr.cmsg_type = type;
	cmhdr.cmsg_len = cmlen;
	if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
		return -EFAULT;
	if (copy_to_user(KCMSG_DATA(cm), data, cmlen - sizeof(struct kcmsghdr)))
		return -EFAULT;
	// The next message starts after alignment padding, which may exceed what is left; the limit
	// keeps msg_controllen from wrapping below zero.
	cmlen = KCMSG_SPACE(len);
	if (msg->msg_controllen < (size_t)cmlen)
		cmlen = msg->msg_controllen;
	msg->msg_control = (char *)msg->msg_control + cmlen;
	msg->msg_controllen -= cmlen;
	return 0;
}

/* The process's msghdr and iovecs; the iovecs into iov (kzalloc'd). */
static int copy_msghdr_in(unsigned long umsg, umsghdr32 *m, struct iovec **iov, size_t *total)
{
	// On failure *iov is either still the caller's NULL or an allocated array, so the caller frees
	// it in both cases.
	if (copy_from_user(m, (void __user *)umsg, sizeof(*m)))
		return -EFAULT;
	if (m->msg_iovlen > IOV_MAX_SEGS)
		return -EMSGSIZE;
	*iov = (struct iovec *)kcalloc(m->msg_iovlen ? m->msg_iovlen : 1, sizeof(struct iovec), GFP_KERNEL);
	if (!*iov)
		return -ENOMEM;
	*total = 0;
	for (u32 i = 0; i < m->msg_iovlen; i++) {
		uiovec32 u;
		if (copy_from_user(&u, (void __user *)(unsigned long)(m->msg_iov + i * sizeof(u)), sizeof(u)))
			return -EFAULT;
		// Keeps each length and the running total within 0x7fffffff, so the sum fits a signed int.
		if ((int)u.iov_len < 0 || *total + u.iov_len > 0x7fffffffu)
			return -EINVAL;
		(*iov)[i].iov_base = (void *)(unsigned long)u.iov_base;
		(*iov)[i].iov_len = u.iov_len;
		*total += u.iov_len;
	}
	return 0;
}

long sys_sendmsg_sock(struct socket *sock, unsigned long umsg, unsigned int flags)
{
	umsghdr32 m;
	struct iovec *iov = NULL;
	size_t total;
	unsigned char address[128];
	void *ctl = NULL;
	struct kmsghdr msg;
	long err;

	// iov and ctl start as NULL and kfree accepts NULL, so each failure can jump to the same exit.
	err = copy_msghdr_in(umsg, &m, &iov, &total);
	if (err)
		goto out;
	memset(&msg, 0, sizeof(msg));
	if (m.msg_name) {
		err = -EINVAL;
		// The length comes from the process and must be checked against the 128-byte buffer before
		// the copy.
		if (m.msg_namelen > sizeof(address))
			goto out;
		err = -EFAULT;
		if (copy_from_user(address, (void __user *)(unsigned long)m.msg_name, m.msg_namelen))
			goto out;
		msg.msg_name = address;
		msg.msg_namelen = m.msg_namelen;
	}
	msg.msg_iov = iov;
	msg.msg_iovlen = m.msg_iovlen;
	if (m.msg_controllen) {
		/* The control buffer is copied in once. */
		err = -ENOBUFS;
		if (m.msg_controllen > OPTMEM_MAX)
			goto out;
		err = -ENOMEM;
		ctl = kmalloc(m.msg_controllen, GFP_KERNEL);
		if (!ctl)
			goto out;
		err = -EFAULT;
		if (copy_from_user(ctl, (void __user *)(unsigned long)m.msg_control, m.msg_controllen))
			goto out;
		msg.msg_control = ctl;
		msg.msg_controllen = m.msg_controllen;
	}
	// The flags are those of the call; the msg_flags field of the process's msghdr is not used for
	// sending.
	msg.msg_flags = flags;
	err = -EOPNOTSUPP;
	if (sock->ops->sendmsg)
		err = sock->ops->sendmsg(sock, &msg, total);
out:
	kfree(ctl);
	kfree(iov);
	return err;
}

long sys_recvmsg_sock(struct socket *sock, unsigned long umsg, unsigned int flags)
{
	umsghdr32 m;
	struct iovec *iov = NULL;
	size_t total;
	unsigned char address[128];
	struct kmsghdr msg;
	long err;
	u32 ctl_len;

	err = copy_msghdr_in(umsg, &m, &iov, &total);
	if (err)
		goto out;
	memset(&msg, 0, sizeof(msg));
	memset(address, 0, sizeof(address));
	msg.msg_name = m.msg_name ? address : NULL;
	msg.msg_namelen = 0;
	msg.msg_iov = iov;
	msg.msg_iovlen = m.msg_iovlen;
	// Stays a process address, unlike in the send path, because put_cmsg writes to it with
	// copy_to_user.
	msg.msg_control = (void *)(unsigned long)m.msg_control;
	msg.msg_controllen = m.msg_controllen;
	msg.msg_flags = 0;
	err = -EOPNOTSUPP;
	if (sock->ops->recvmsg)
		err = sock->ops->recvmsg(sock, &msg, total, flags);
	if (err < 0)
		goto out;
	if (m.msg_name && msg.msg_namelen) {
		// Copies no more than the process has room for, while the full length is written back
		// below, so the process can tell that its name was cut.
		u32 len = min_t(u32, m.msg_namelen, msg.msg_namelen);
		if (copy_to_user((void __user *)(unsigned long)m.msg_name, address, len)) {
			err = -EFAULT;
			goto out;
		}
	}
	// put_cmsg advances msg_control past each message, so the distance from the original address
	// is the number of control bytes used.
	ctl_len = (u32)((unsigned long)msg.msg_control - m.msg_control);
	{
		u32 namelen = m.msg_name ? (u32)msg.msg_namelen : 0;
		u32 outflags = msg.msg_flags;
		if (copy_to_user((void __user *)(umsg + offsetof(umsghdr32, msg_namelen)), &namelen, 4) ||
		    copy_to_user((void __user *)(umsg + offsetof(umsghdr32, msg_flags)), &outflags, 4) ||
		    copy_to_user((void __user *)(umsg + offsetof(umsghdr32, msg_controllen)), &ctl_len, 4))
			err = -EFAULT;
	}
out:
	kfree(iov);
	return err;
}
