// VRF ids of network namespaces: the sysctl, the look-up, SO_VRFID, LLC
// receive by VRF and the packet members carried by clones and copies.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/if_ether.h>
#include <linux/interrupt.h>
#include <linux/in.h>
#include <linux/netdevice.h>
#include <linux/socket.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <linux/sysctl.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/net.h>

#include "net_env.h"

#include <vector>

using nettest::Priv;
namespace snet = sim::net;

namespace {

// Checks how VRF ids behave in a simulated kernel, driving it through sysctl writes, socket
// options, injected frames and direct calls. Setup runs the initcalls, makes a process with root's
// privileges and records packet counts and a memory snapshot; teardown releases what the tests
// left and compares against both. The helpers ns() and sock() put what they create on the lists
// that teardown walks, so a test that releases an entry itself must also take it off its list, or
// it is released twice. The option helpers pass their arguments through simulated user memory.
class VrfTest : public testing::Test {
protected:
	void SetUp() override
	{
		sim::run_initcalls();
		proc = new nettest::Process;
		nettest::become(Priv::root);
		// Both baselines are taken after the initcalls and the process exist, so what those
		// allocate is not counted against the test.
		base = snet::skb_counts();
		mem = sim::mem_snapshot();
	}
	void TearDown() override
	{
		// Sockets go before namespaces because an open socket holds a reference on its namespace;
		// the put below can then be the last one and the clean-up finds the namespace dead.
		for (struct socket *s : socks)
			snet::close(s);
		for (struct net *n : nets)
			snet::put_ns(n);
		snet::cleanup_dead_ns();
		auto c = snet::skb_counts();
		// Each packet made by an allocation, a clone or a copy needs one free: a test that makes
		// one of each and frees all three compares 3 with 3.
		EXPECT_EQ(c.alloc + c.clone + c.copy - base.alloc - base.clone - base.copy,
			  c.free - base.free) << "packets leaked or freed twice";
		// Deleted ahead of the leak check, so that nothing its destructor frees is reported.
		delete proc;
		auto leaks = sim::mem_leaks_since(mem);
		EXPECT_TRUE(leaks.empty()) << sim::mem_describe(leaks);
	}
	struct net *ns(int vrfid = -1)
	{
		struct net *n = snet::create_ns();
		EXPECT_NE(n, nullptr);
		// A new namespace already has id -1 and the sysctl refuses to write it, so -1 can stand
		// for "leave the id unwritten".
		if (vrfid != -1) {
			EXPECT_EQ(nettest::sysctl_write(n, "net/core", "vrfid", std::to_string(vrfid)), 0);
		}
		nets.push_back(n);
		return n;
	}
	struct socket *sock(struct net *n, int type, int proto = 0)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(snet::socket(n, AF_INET, type, proto, &s), 0);
		socks.push_back(s);
		return s;
	}
	// The length is separate from the value so that a test can pass one that is too short, such as
	// 3.
	int set_vrfid(struct socket *s, int v, unsigned int len = sizeof(int))
	{
		return snet::setsockopt(s, SOL_SOCKET, SO_VRFID, nettest::uput(v), len);
	}
	int get_vrfid(struct socket *s, int *out)
	{
		// The buffer starts with a pattern, so a call that reports success without writing an id
		// shows up as a wrong value. On an error *out is left as it was.
		unsigned long val = nettest::uput(int(0x5a5a5a5a));
		unsigned long len = nettest::uput(int(sizeof(int)));
		int err = snet::getsockopt(s, SOL_SOCKET, SO_VRFID, val, len);
		if (!err) {
			EXPECT_EQ(nettest::uget<int>(len), (int)sizeof(int));
			*out = nettest::uget<int>(val);
		}
		return err;
	}
	std::vector<struct net *> nets;
	std::vector<struct socket *> socks;
	snet::SkbCounts base;
	sim::MemSnapshot mem;
	nettest::Process *proc = nullptr;
};

TEST_F(VrfTest, InitialIdsAndSysctlBounds)
{
	EXPECT_EQ(init_net.vrfid, 0);
	EXPECT_EQ(nettest::sysctl_read(&init_net, "net/core", "vrfid"), "0\n");
	struct net *n = ns();
	EXPECT_EQ(n->vrfid, -1);
	EXPECT_EQ(nettest::sysctl_read(n, "net/core", "vrfid"), "-1\n");

	// The rows run in order on one namespace, and value is what must be there afterwards. A
	// refused write keeps the last accepted id: after "65535", "70000" fails and 65535 stays. "-1"
	// is refused even while it is the current value.
	struct {
		const char *text;
		int result;
		int value;
	} cases[] = {
		{"65536", -EINVAL, -1}, {"-1", -EINVAL, -1}, {"0", 0, 0},
		{"65535", 0, 65535}, {"70000", -EINVAL, 65535}, {"16", 0, 16},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(nettest::sysctl_write(n, "net/core", "vrfid", c.text), c.result);
		EXPECT_EQ(n->vrfid, c.value);
	}
	/* Each namespace has its own value; somaxconn is still the first entry. */
	EXPECT_EQ(init_net.vrfid, 0);
	EXPECT_EQ(nettest::sysctl_read(n, "net/core", "somaxconn"), "128\n");
}

TEST_F(VrfTest, FailedTableCopyFailsTheNamespace)
{
	{
		sim::FailAllocScope scope;
		/* The namespace's copy of the two entries and the terminator. */
		sim::fail_alloc_size(3 * sizeof(struct ctl_table));
		struct net *n = copy_net_ns(0, init_net.user_ns, &init_net);
		ASSERT_TRUE(IS_ERR(n));
		EXPECT_EQ(PTR_ERR(n), -ENOMEM);
	}
	// A new namespace starts with id -1 and this test makes no other, so a look-up of -1 would
	// find one left behind by the failed creation.
	EXPECT_EQ(get_net_ns_by_vrfid(-1), nullptr) << "nothing half made on the list";
}

TEST_F(VrfTest, NoCoreSysctlsInNamespaceOfAnotherUserNamespace)
{
	struct user_namespace *uns = nettest::new_user_ns();
	struct net *n = snet::create_ns(uns);
	ASSERT_NE(n, nullptr);
	nets.push_back(n);
	EXPECT_EQ(snet::ns_sysctl(n, "net/core", "somaxconn"), nullptr);
	EXPECT_EQ(snet::ns_sysctl(n, "net/core", "vrfid"), nullptr);
	EXPECT_EQ(n->vrfid, -1);
	/* Beside it, a namespace of the initial user namespace has both. */
	struct net *m = ns();
	EXPECT_NE(snet::ns_sysctl(m, "net/core", "somaxconn"), nullptr);
	EXPECT_NE(snet::ns_sysctl(m, "net/core", "vrfid"), nullptr);
	// n went on the list before m, so it is the front entry. It is released and cleaned up here,
	// not in teardown, because its user namespace is put right after.
	snet::put_ns(n);
	nets.erase(nets.begin());
	snet::cleanup_dead_ns();
	nettest::put_user_ns(uns);
}

TEST_F(VrfTest, LookupTakesFirstLiveMatchWithAReference)
{
	// a and b share id 7 and a is the older, so a must win; fresh keeps -1. The counts are read
	// before any look-up to show which namespace gains a reference.
	struct net *a = ns(7), *b = ns(7), *fresh = ns();
	int ra = snet::ns_refcount(a), rb = snet::ns_refcount(b);

	/* A softirq may look up: no sleeping lock (the fault check sees one). */
	local_bh_disable();
	struct net *got = get_net_ns_by_vrfid(7);
	local_bh_enable();
	EXPECT_EQ(got, a);
	EXPECT_EQ(snet::ns_refcount(a), ra + 1);
	EXPECT_EQ(snet::ns_refcount(b), rb);
	put_net(got);
	EXPECT_EQ(snet::ns_refcount(a), ra);

	// The initial namespace is returned with a reference too, so the caller puts it like the
	// others.
	EXPECT_EQ(get_net_ns_by_vrfid(0), &init_net);
	put_net(&init_net);
	got = get_net_ns_by_vrfid(-1);
	EXPECT_EQ(got, fresh);
	put_net(got);
	EXPECT_EQ(get_net_ns_by_vrfid(4242), nullptr);

	/* A namespace whose last user left, not yet cleaned up, is passed over. */
	nets.erase(nets.begin());
	snet::put_ns(a);
	got = get_net_ns_by_vrfid(7);
	EXPECT_EQ(got, b);
	put_net(got);
	EXPECT_EQ(snet::ns_refcount(b), rb);
	// Only a is dead: the reference its look-up took was put back, so the put above was its last.
	EXPECT_EQ(snet::cleanup_dead_ns(), 1);
}

TEST_F(VrfTest, SoVrfidPrivilegesComeFirst)
{
	// Id 9 exists, so the refusals below come from missing privileges and not from an unknown id,
	// which gives -EINVAL.
	struct net *target = ns(9);
	struct socket *s = sock(&init_net, SOCK_DGRAM);
	int v;
	// CAP_NET_ADMIN alone is not enough even to read the id.
	for (Priv p : {Priv::net_admin, Priv::none}) {
		nettest::become(p);
		EXPECT_EQ(get_vrfid(s, &v), -EPERM);
		EXPECT_EQ(set_vrfid(s, 9), -EPERM);
	}
	// This privilege is enough to read but not to set; setting needs both.
	nettest::become(Priv::sys_admin);
	EXPECT_EQ(get_vrfid(s, &v), 0);
	EXPECT_EQ(set_vrfid(s, 9), -EPERM) << "CAP_NET_ADMIN of the owner is needed";
	/* The privilege tests come before the state test. */
	struct socket *l = sock(&init_net, SOCK_STREAM);
	ASSERT_EQ(snet::listen(l, 5), 0);
	nettest::become(Priv::net_admin);
	EXPECT_EQ(set_vrfid(l, 9), -EPERM);
	nettest::become(Priv::root);
	EXPECT_EQ(set_vrfid(l, 9), -EBUSY);
	EXPECT_EQ(snet::sock_ns(s), &init_net);
	(void)target;
}

TEST_F(VrfTest, SoVrfidSetTable)
{
	// Creation order matters: v6a is older than v6b and must be chosen for id 6, and fresh is the
	// one namespace here whose id stays -1.
	struct net *v5 = ns(5), *v6a = ns(6), *v6b = ns(6), *fresh = ns();
	(void)v6b;

	struct socket *listening = sock(&init_net, SOCK_STREAM);
	ASSERT_EQ(snet::listen(listening, 1), 0);
	struct socket *bound_udp = sock(&init_net, SOCK_DGRAM);
	ASSERT_EQ(snet::bind_inet(bound_udp, 4000), 0);
	struct socket *bound_tcp = sock(&init_net, SOCK_STREAM);
	ASSERT_EQ(snet::bind_inet(bound_tcp, 4001), 0);
	/* no port at all, only not closed: the state alone refuses it */
	struct socket *open_udp = sock(&init_net, SOCK_DGRAM);
	open_udp->sk->sk_state = TCP_ESTABLISHED;

	// Asking for the id the socket already has succeeds even when it is bound: bound_udp is
	// refused 5 but accepts 0. The -1 row starts from a socket in v5, so that the move is visible.
	struct {
		const char *what;
		struct socket *s;
		int value;
		int result;
		struct net *after;
	} cases[] = {
		{"listening TCP", listening, 5, -EBUSY, &init_net},
		{"bound UDP", bound_udp, 5, -EBUSY, &init_net},
		{"bound closed TCP", bound_tcp, 5, -EBUSY, &init_net},
		{"no port, not closed", open_udp, 5, -EBUSY, &init_net},
		{"bound UDP, own id", bound_udp, 0, 0, &init_net},
		{"unknown id", sock(&init_net, SOCK_DGRAM), 77, -EINVAL, &init_net},
		{"unbound UDP", sock(&init_net, SOCK_DGRAM), 5, 0, v5},
		{"closed TCP", sock(&init_net, SOCK_STREAM), 5, 0, v5},
		{"raw", sock(&init_net, SOCK_RAW, IPPROTO_ICMP), 5, 0, v5},
		{"shared id: first created", sock(&init_net, SOCK_DGRAM), 6, 0, v6a},
		{"-1: first never written", sock(v5, SOCK_DGRAM), -1, 0, fresh},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(set_vrfid(c.s, c.value), c.result);
		// Checked on the refused rows too, where the socket must still be in the namespace it
		// started in.
		EXPECT_EQ(snet::sock_ns(c.s), c.after);
	}
	// The state was set by hand with no connection behind it, so it is put back before teardown
	// closes the socket.
	open_udp->sk->sk_state = TCP_CLOSE;
}

TEST_F(VrfTest, SoVrfidMoveThenGetAndReferences)
{
	struct net *a = ns(21), *b = ns(22);
	struct socket *s = sock(a, SOCK_DGRAM);
	// Read after s was created, so ra already counts the reference s holds on a. The move must
	// take that one away and add one to b.
	int ra = snet::ns_refcount(a), rb = snet::ns_refcount(b);
	int v = 0;
	ASSERT_EQ(get_vrfid(s, &v), 0);
	EXPECT_EQ(v, 21);
	/* Own id: nothing changes, not even the references. */
	EXPECT_EQ(set_vrfid(s, 21), 0);
	EXPECT_EQ(snet::ns_refcount(a), ra);

	ASSERT_EQ(set_vrfid(s, 22), 0);
	ASSERT_EQ(get_vrfid(s, &v), 0);
	EXPECT_EQ(v, 22);
	EXPECT_EQ(snet::ns_refcount(a), ra - 1);
	EXPECT_EQ(snet::ns_refcount(b), rb + 1);
	/* A socket in its new namespace can bind there. */
	EXPECT_EQ(snet::bind_inet(s, 5000), 0);
	struct socket *t = sock(b, SOCK_DGRAM);
	// The same port is refused to a second socket in b, which shows that s was bound in b and not
	// in a.
	EXPECT_EQ(snet::bind_inet(t, 5000), -EADDRINUSE);
	snet::close(s);
	socks.erase(socks.begin());
	// rb dates from before either socket was in b. With s and t there the count was rb + 2, and
	// closing s leaves rb + 1.
	EXPECT_EQ(snet::ns_refcount(b), rb + 1) << "only t holds b now";
}

TEST_F(VrfTest, SoVrfidLengthsAndFaults)
{
	struct socket *s = sock(&init_net, SOCK_DGRAM);
	EXPECT_EQ(set_vrfid(s, 0, 3), -EINVAL);
	EXPECT_EQ(snet::setsockopt(s, SOL_SOCKET, SO_VRFID, 0x10, sizeof(int)), -EFAULT);

	/* get: at most the int, a shorter length copies fewer bytes. */
	struct net *n = ns(0x0102);
	struct socket *t = sock(n, SOCK_DGRAM);
	// All bits are set beforehand, so bytes the kernel does not write stay 0xff.
	unsigned long val = nettest::uput(int(-1));
	unsigned long len = nettest::uput(int(2));
	ASSERT_EQ(snet::getsockopt(t, SOL_SOCKET, SO_VRFID, val, len), 0);
	EXPECT_EQ(nettest::uget<int>(len), 2);
	int expect = -1;
	int id = 0x0102;
	// Builds the expected value in the machine's own byte order: the first two bytes of the id
	// over -1 give 0x0000ffff on a big-endian machine and 0xffff0102 on a little-endian one.
	memcpy(&expect, &id, 2);
	EXPECT_EQ(nettest::uget<int>(val), expect);
	// A negative length is refused, and 8 is cut down to the 4 bytes of an int, which is also the
	// length written back.
	int neg = -1, eight = 8;
	nettest::uwrite(len, &neg, sizeof(int));
	EXPECT_EQ(snet::getsockopt(t, SOL_SOCKET, SO_VRFID, val, len), -EINVAL);
	nettest::uwrite(len, &eight, sizeof(int));
	ASSERT_EQ(snet::getsockopt(t, SOL_SOCKET, SO_VRFID, val, len), 0);
	EXPECT_EQ(nettest::uget<int>(len), 4);
	EXPECT_EQ(nettest::uget<int>(val), 0x0102);
	// len holds a valid 4 from the call before, so the bad value address is what fails here.
	EXPECT_EQ(snet::getsockopt(t, SOL_SOCKET, SO_VRFID, 0x10, len), -EFAULT);
}

/* ---- LLC receive ---- */

int llc_frames;
// The handler owns the packet it is given and must free it, or the packet count in teardown does
// not balance.
int count_llc(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	llc_frames++;
	kfree_skb(skb);
	return 0;
}

// Builds an 802.3 frame: 12 address bytes, a two-byte length, then the LLC header with dsap as
// both service access points, and the text.
std::vector<uint8_t> llc_frame(uint8_t dsap)
{
	std::vector<uint8_t> f = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e, 0x02, 0, 0, 0, 0, 1};
	const uint8_t payload[] = {dsap, dsap, 0x03, 'h', 'e', 'l', 'l', 'o'};
	// The length field holds 8, high byte first. A value this small is read as a length, not as a
	// protocol type, which is what sends the frame to LLC.
	f.push_back(0);
	f.push_back(sizeof(payload));
	f.insert(f.end(), payload, payload + sizeof(payload));
	// The 22 bytes so far are padded to 60, the Ethernet minimum without the checksum; the length
	// field still says 8.
	while (f.size() < 60)
		f.push_back(0);
	return f;
}

TEST_F(VrfTest, LlcAcceptedInInitialAndDiscoveryVrfOnly)
{
	struct llc_sap *sap = llc_sap_open(0x42, count_llc);
	ASSERT_NE(sap, nullptr);
	struct net *v2 = ns(2), *v3 = ns(3);
	struct net_device *d0 = snet::add_device(&init_net, "llc0");
	struct net_device *d2 = snet::add_device(v2, "llc0");
	struct net_device *d3 = snet::add_device(v3, "llc0");
	ASSERT_TRUE(d0 && d2 && d3);
	// The first three rows vary only the VRF: 0 and 2 deliver, 3 does not. The last uses the
	// accepted VRF 2 with a service access point nobody opened.
	struct {
		struct net_device *dev;
		uint8_t dsap;
		int delivered;
	} cases[] = {{d0, 0x42, 1}, {d2, 0x42, 1}, {d3, 0x42, 0}, {d2, 0x43, 0}};
	for (auto &c : cases) {
		SCOPED_TRACE(dev_net(c.dev)->vrfid);
		llc_frames = 0;
		snet::inject_frame(c.dev, llc_frame(c.dsap));
		EXPECT_EQ(llc_frames, c.delivered);
	}
	// Devices and the access point are on none of the fixture's lists, so they are released here,
	// before teardown puts the namespaces.
	snet::remove_device(d0);
	snet::remove_device(d2);
	snet::remove_device(d3);
	llc_sap_close(sap);
}

/* ---- uevents of network devices ---- */

TEST_F(VrfTest, UeventsOfVrf255DevicesStayInTheirNamespace)
{
	struct net *v255 = ns(255), *v7 = ns(7);
	struct socket *l0 = snet::uevent_listen(&init_net);
	struct socket *l255 = snet::uevent_listen(v255);
	struct socket *l7 = snet::uevent_listen(v7);
	ASSERT_TRUE(l0 && l255 && l7);
	// Handed to teardown for closing, like sockets made by sock().
	socks.insert(socks.end(), {l0, l255, l7});
	const std::vector<std::string> none;

	struct net_device *priv = snet::add_device(v255, "ue0");
	ASSERT_NE(priv, nullptr);
	const std::vector<std::string> add = {"add@/devices/virtual/net/ue0"};
	// Each read yields just the events since the previous one, which is why later checks on the
	// same listener expect a single entry.
	EXPECT_EQ(snet::uevents(l255), add);
	EXPECT_EQ(snet::uevents(l0), none);
	EXPECT_EQ(snet::uevents(l7), none);

	// The same name in VRF 7 is announced everywhere, the namespace of VRF 255 included; the
	// restriction works outwards only.
	struct net_device *pub = snet::add_device(v7, "ue0");
	ASSERT_NE(pub, nullptr);
	EXPECT_EQ(snet::uevents(l7), add);
	EXPECT_EQ(snet::uevents(l0), add);
	EXPECT_EQ(snet::uevents(l255), add);

	snet::remove_device(priv);
	const std::vector<std::string> rm = {"remove@/devices/virtual/net/ue0"};
	EXPECT_EQ(snet::uevents(l255), rm);
	EXPECT_EQ(snet::uevents(l0), none);
	snet::remove_device(pub);
	EXPECT_EQ(snet::uevents(l0), rm);
	EXPECT_EQ(snet::uevents(l255), rm);
}

/* ---- packet members carried by clones and copies ---- */

TEST_F(VrfTest, CloneAndCopyCarryTheAddedMembers)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	/* Allocation starts them zeroed. */
	struct sk_buff zero;
	// An all-zero packet to compare with, so that whole structures are checked, padding included.
	memset(&zero, 0, sizeof(zero));
	EXPECT_EQ(skb->rx_vrfid, 0);
	EXPECT_EQ(skb->pkt_aux, 0);
	EXPECT_EQ(memcmp(&skb->l3, &zero.l3, sizeof(zero.l3)), 0);
	EXPECT_EQ(memcmp(skb->pkt_opaque, zero.pkt_opaque, sizeof(zero.pkt_opaque)), 0);

	memcpy(skb_put(skb, 4), "data", 4);
	skb->rx_vrfid = 16;
	skb->pkt_aux = 0xa5;
	skb->l3.l3_flags = L3_INFO_VALID;
	skb->l3.sk_inst_id = 3;
	skb->l3.sk_inst_mask = 0x8000000000000001ULL;
	// Neighbouring bytes differ (1, 8, 15 and so on), so a shifted or shortened copy does not
	// compare equal.
	for (size_t i = 0; i < sizeof(skb->l3.l3_info); i++)
		((uint8_t *)&skb->l3.l3_info)[i] = (uint8_t)(i * 7 + 1);
	for (size_t i = 0; i < sizeof(skb->pkt_opaque); i++)
		skb->pkt_opaque[i] = (uint8_t)(0xf0 - i);

	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	struct sk_buff *copy = skb_copy(skb, GFP_ATOMIC);
	ASSERT_TRUE(clone && copy);
	for (struct sk_buff *n : {clone, copy}) {
		EXPECT_EQ(n->rx_vrfid, 16);
		EXPECT_EQ(n->pkt_aux, 0xa5);
		EXPECT_EQ(memcmp(&n->l3, &skb->l3, sizeof(skb->l3)), 0);
		EXPECT_EQ(memcmp(n->pkt_opaque, skb->pkt_opaque, sizeof(skb->pkt_opaque)), 0);
		EXPECT_EQ(n->len, 4u);
		EXPECT_EQ(memcmp(n->data, "data", 4), 0);
	}
	EXPECT_EQ(clone->data, skb->data) << "a clone shares the data";
	EXPECT_NE(copy->data, skb->data) << "a copy has its own";
	// One allocation, one clone and one copy were made, so three frees are due.
	kfree_skb(skb);
	kfree_skb(clone);
	kfree_skb(copy);
}

} // namespace
