// Diverters: the registry, the offers at the receive paths of IPv4, TCP,
// UDP, ICMP, ARP and SNAP, the punt of unroutable packets, and what the
// stack does with a packet when a handler takes it or every handler
// declines it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <arpa/inet.h>
#include <net/checksum.h>
#include <net/ip_dualstack.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <net/trelb_disc.h>
#include <net/psnap.h>
#include <sim/kernel.h>
#include <sim/net.h>

namespace {

using Bytes = std::vector<uint8_t>;
namespace sn = sim::net;

/* A TCP segment with its data offset (in 32-bit words) overwritten. */
Bytes with_doff(Bytes seg, int doff)
{
	// Byte 12 holds the data offset in its high four bits; the low four are kept. With doff 4,
	// 0x50 becomes 0x40, a claimed header of 16 bytes. The checksum bytes are left as they were.
	seg[12] = (uint8_t)((doff << 4) | (seg[12] & 0x0f));
	return seg;
}

/* What a test handler saw of one offer. */
struct Offer {
	int slot;
	int protocol;
	// The value on the packet at the time of the call, which shows what was stored before the
	// handler was asked.
	int rx_vrfid;
	int pos;                /* data pointer minus network header */
	bool iph_csum_ok;
};

/* Test handlers: three slots, each with its own handler function, since a
 * handler learns only (protocol, skb). */
struct Slot {
	// The record that gets linked into the registry, so it must stay in place while registered;
	// the static slots array sees to that.
	struct diverter dv;
	std::set<int> takes;                    /* protocols it takes */
	bool keep_clone = false;                /* keeps a clone of what it takes */
	std::function<void()> during;           /* runs inside the handler */
};
Slot slots[3];
// Guards offers and kept, because handlers may run on several threads in the concurrency tests.
std::mutex offers_lock;
std::vector<Offer> offers;
std::vector<struct sk_buff *> kept;

template <int N> int slot_handler(int protocol, struct sk_buff *skb)
{
	Slot &s = slots[N];
	const struct iphdr *iph = ip_hdr(skb);
	// ip_fast_csum gives 0 over an intact header. The protocol test comes first, so that ARP, SNAP
	// and IPv6 packets are not read as IPv4 headers.
	bool csum_ok = skb->protocol == htons(ETH_P_IP) && ip_fast_csum(iph, iph->ihl) == 0;
	{
		// The lock is held only while recording. The during callback may block for a long time,
		// and other threads must still be able to record their offers then.
		std::lock_guard<std::mutex> g(offers_lock);
		offers.push_back({N, protocol, skb->rx_vrfid,
				  (int)(skb->data - skb_network_header(skb)), csum_ok});
	}
	if (s.during)
		s.during();
	// A return of 1 declines and lets the next handler be asked; 0 takes the packet and ends the
	// walk.
	if (!s.takes.count(protocol))
		return 1;
	if (s.keep_clone) {
		std::lock_guard<std::mutex> g(offers_lock);
		// Only a clone is kept, because the handler does not own the packet it is shown. TearDown
		// frees these clones.
		kept.push_back(skb_clone(skb, GFP_ATOMIC));
	}
	return 0;
}
// Entry i records slot number i, so slots[i].dv must be given handlers[i].
int (*const handlers[3])(int, struct sk_buff *) = {slot_handler<0>, slot_handler<1>, slot_handler<2>};

std::vector<int> offered_protocols()
{
	std::lock_guard<std::mutex> g(offers_lock);
	std::vector<int> v;
	for (const Offer &o : offers)
		v.push_back(o.protocol);
	return v;
}

std::vector<int> offered_slots()
{
	std::lock_guard<std::mutex> g(offers_lock);
	std::vector<int> v;
	for (const Offer &o : offers)
		v.push_back(o.slot);
	return v;
}

/* The outcomes without the netfilter passes. */
std::vector<std::string> stack_outcomes()
{
	std::vector<std::string> v;
	// Only strings that begin with "nf " are left out; the same letters further inside an outcome
	// do not match.
	for (const std::string &o : sn::outcomes())
		if (o.rfind("nf ", 0) != 0)
			v.push_back(o);
	return v;
}

Bytes bytes(const char *s)
{
	// The terminating zero is not part of the payload, so "ping" gives 4 bytes.
	return Bytes(s, s + strlen(s));
}

class DiverterTest : public testing::Test {
public:
	struct net *ns = nullptr;
	struct net_device *dev = nullptr;
	// Packet counts at the start of the test. TearDown compares against these and not against
	// zero, so whatever was live before does not matter.
	sn::SkbLedger ledger0{};
	// Tells TearDown which records are still linked, since it expects success for each record it
	// deregisters.
	bool registered[3] = {};

	void SetUp() override
	{
		ledger0 = sn::skb_ledger();
		for (int i = 0; i < 3; i++) {
			// Clears the link left by an earlier test; a deregistered record keeps its next
			// pointer.
			slots[i].dv = {};
			slots[i].dv.handler = handlers[i];
			slots[i].takes.clear();
			slots[i].keep_clone = false;
			slots[i].during = nullptr;
		}
		offers.clear();
		ns = sn::create_ns();
		ASSERT_NE(ns, nullptr);
		dev = sn::add_device(ns, "eth0");
		ASSERT_NE(dev, nullptr);
		const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
		memcpy(dev->dev_addr, mac, 6);
		ASSERT_EQ(sn::add_ipv4(dev, "10.0.0.1", 24, nullptr), 0);
		// Throws away what the setup itself produced, so each test starts with an empty list.
		sn::outcomes();
	}

	void TearDown() override
	{
		// Records come out first, so that no handler is called while the device and the namespace
		// are taken down.
		for (int i = 0; i < 3; i++)
			if (registered[i]) {
				EXPECT_EQ(deregister_dualstack_diverter(&slots[i].dv), 0);
			}
		// The clones count as live packets and have to go before the ledger is compared below.
		for (struct sk_buff *skb : kept)
			kfree_skb(skb);
		kept.clear();
		for (int pf : {NFPROTO_IPV4, NFPROTO_ARP, NFPROTO_IPV6})
			for (int h = 0; h < NF_INET_NUMHOOKS; h++)
				sn::set_nf_hook(pf, h, nullptr);
		// Routes, TIME_WAIT entries and neighbours are cleared before the device and the namespace
		// they refer to are removed.
		sn::set_default_route(ns, nullptr);
		sn::clear_timewait();
		sn::neigh_flush();
		sn::remove_device(dev);
		sn::put_ns(ns);
		sn::cleanup_dead_ns();
		sn::outcomes();
		/* Every packet the stack received was freed exactly once. */
		sn::SkbLedger l = sn::skb_ledger();
		EXPECT_EQ(l.live, ledger0.live);
		EXPECT_EQ(l.bad_frees, ledger0.bad_frees);
	}

	void reg(int i)
	{
		// A failed assertion leaves only this helper, and registered stays false, so TearDown does
		// not try to remove a record that was never linked.
		ASSERT_EQ(register_dualstack_diverter(&slots[i].dv), 0);
		registered[i] = true;
	}
	// Returns the result instead of asserting on it, because several tests expect -ENOENT here.
	int dereg(int i)
	{
		int r = deregister_dualstack_diverter(&slots[i].dv);
		if (!r)
			registered[i] = false;
		return r;
	}
	void clear_offers()
	{
		std::lock_guard<std::mutex> g(offers_lock);
		offers.clear();
	}
	long mib(atomic_long_t *arr, int f)
	{
		return atomic_long_read(&arr[f]);
	}
	// Nothing listens on port 7777 unless a test binds it. The protocol argument goes into both
	// the IP header and the datagram builder, which is how the UDP-Lite rows reuse this.
	Bytes udp_to_closed(int protocol = 17)
	{
		return sn::ipv4_frame(dev, "10.0.0.2", "10.0.0.1", protocol,
				      sn::udp_datagram("10.0.0.2", "10.0.0.1", 4000, 7777, bytes("ping"), protocol));
	}
	Bytes syn_to(uint16_t sport, uint16_t dport)
	{
		return sn::ipv4_frame(dev, "10.0.0.2", "10.0.0.1", 6,
				      sn::tcp_segment("10.0.0.2", "10.0.0.1", sport, dport, "S"));
	}
};

/* ---- the registry ---- */

TEST_F(DiverterTest, HandlersAreAskedNewestFirstAndRemovalKeepsTheOrder)
{
	reg(0);
	reg(1);
	reg(2);
	// All handlers decline here, so one packet visits the whole list and the recorded slots are
	// the list order.
	auto offer_once = [&] {
		clear_offers();
		sn::inject_frame(dev, udp_to_closed());
		return offered_slots();
	};
	// New records go to the front, so registering 0, 1, 2 gives the order 2, 1, 0.
	EXPECT_EQ(offer_once(), (std::vector<int>{2, 1, 0}));

	/* middle */
	EXPECT_EQ(dereg(1), 0);
	EXPECT_EQ(offer_once(), (std::vector<int>{2, 0}));
	// A second removal finds nothing and must report that, even though the record still carries
	// its old link.
	EXPECT_EQ(dereg(1), -ENOENT);
	/* head */
	reg(1);
	// Slot 1 comes back at the head and not at its former place in the middle.
	EXPECT_EQ(offer_once(), (std::vector<int>{1, 2, 0}));
	EXPECT_EQ(dereg(1), 0);
	EXPECT_EQ(offer_once(), (std::vector<int>{2, 0}));
	/* tail */
	EXPECT_EQ(dereg(0), 0);
	EXPECT_EQ(offer_once(), (std::vector<int>{2}));
	EXPECT_EQ(dereg(0), -ENOENT);
	EXPECT_EQ(dereg(2), 0);
	// With the list empty, the packet reaches no handler at all.
	EXPECT_EQ(offer_once(), (std::vector<int>{}));
}

TEST_F(DiverterTest, RegisteringARecordTwiceIsRefusedUntilItIsDeregistered)
{
	reg(0);
	reg(1);
	reg(2);
	/* head and tail again: refused, list unchanged (no self-link) */
	EXPECT_EQ(register_dualstack_diverter(&slots[2].dv), -EEXIST);
	// Slot 0 is the tail, so its next is null. A check that only looked for a non-null next would
	// accept it.
	EXPECT_EQ(register_dualstack_diverter(&slots[0].dv), -EEXIST);
	sn::inject_frame(dev, udp_to_closed());
	EXPECT_EQ(offered_slots(), (std::vector<int>{2, 1, 0}));

	/* A deregistered record keeps its old link; it is accepted again. */
	EXPECT_EQ(dereg(1), 0);
	// Slot 1 still points at slot 0 after removal, so a non-null next does not mean that a record
	// is registered.
	EXPECT_EQ(slots[1].dv.next, &slots[0].dv);
	reg(1);
	EXPECT_EQ(dereg(0), 0);
	reg(0);
	clear_offers();
	sn::inject_frame(dev, udp_to_closed());
	// The order follows from the steps: {2, 0} after removing 1, {1, 2, 0} after adding it, {1, 2}
	// without 0, and {0, 1, 2} at the end.
	EXPECT_EQ(offered_slots(), (std::vector<int>{0, 1, 2}));
}

// Stands in for another user of the SNAP id. It frees the packet, as a receive function must, in
// case it is ever called.
int other_snap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	kfree_skb(skb);
	return 0;
}

TEST_F(DiverterTest, TheDiscoveryHookStaysAfterTheLastDeregistration)
{
	reg(0);
	/* Later registrations find the id taken. */
	reg(1);
	// Null although the hook is in place: the second registration did not get the id. The pointer
	// therefore cannot be used to tell whether the hook exists.
	EXPECT_EQ(qlx_datalink, nullptr);
	EXPECT_EQ(dereg(1), 0);
	EXPECT_EQ(dereg(0), 0);
	// A null result means the id is still held after both records are gone.
	EXPECT_EQ(register_snap_client(qlx_snap_id, other_snap_rcv), nullptr);
	/* The frames still end in the discovery receive function: freed. */
	ns->vrfid = 2;
	// The count is taken just before the frame, so equality afterwards shows that the frame was
	// freed although no diverter is left to see it.
	long live = sn::skb_ledger().live;
	sn::inject_frame(dev, sn::snap_frame(dev, qlx_snap_id, bytes("hello")));
	EXPECT_EQ(sn::skb_ledger().live, live);
	EXPECT_TRUE(offers.empty());
}

TEST_F(DiverterTest, TheFirstHandlerThatTakesEndsTheWalk)
{
	reg(0);
	reg(1);
	// Both slots would take the packet, so a single recorded offer proves that the walk stopped at
	// the first taker.
	slots[1].takes = {17};
	slots[0].takes = {17};
	sn::inject_frame(dev, udp_to_closed());
	EXPECT_EQ(offered_slots(), (std::vector<int>{1}));
	// A taken packet leaves no trace in the stack: no port-unreachable message is sent.
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{});
}

TEST_F(DiverterTest, RxVrfidIsTheLowByteOfTheNamespacesVrf)
{
	reg(0);
	// 300 is 256 + 44, so its low byte is 44; -1 has all bits set and gives 255. Small values pass
	// through unchanged.
	for (auto [vrfid, expect] : {std::pair{300, 44}, {-1, 255}, {2, 2}, {0, 0}}) {
		ns->vrfid = vrfid;
		clear_offers();
		sn::inject_frame(dev, udp_to_closed());
		// An assertion, because the next line reads offers[0].
		ASSERT_EQ(offers.size(), 1u) << vrfid;
		EXPECT_EQ(offers[0].rx_vrfid, expect) << vrfid;
	}
}

TEST_F(DiverterTest, APacketWithoutDeviceIsNotOffered)
{
	reg(0);
	slots[0].takes = {255};
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	// A marker value: finding 7 afterwards shows that the field was not touched when there is no
	// device to take a VRF from.
	skb->rx_vrfid = 7;
	EXPECT_EQ(inet_dualstack_handler(255, skb), 1);
	EXPECT_EQ(skb->rx_vrfid, 7);
	EXPECT_TRUE(offers.empty());
	skb->dev = dev;
	ns->vrfid = 9;
	// The same packet is offered once it has a device, and the field now carries the VRF of the
	// namespace.
	EXPECT_EQ(inet_dualstack_handler(255, skb), 0);
	EXPECT_EQ(skb->rx_vrfid, 9);
	// The offer call does not free the packet even when a handler takes it; that is left to the
	// caller.
	kfree_skb(skb);
}

TEST_F(DiverterTest, WithNoDiverterEveryOfferDeclines)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb->dev = dev;
	// An empty registry gives the same answer as a list in which everyone declines, so callers
	// need no special case.
	EXPECT_EQ(inet_dualstack_handler(6, skb), 1);
	kfree_skb(skb);
}

/* ---- the offer points ---- */

struct Row {
	// One offer point, run twice with the same frame: once with a handler that takes the protocol
	// and once with one that declines. The expected values come in pairs for the two runs.
	const char *name;
	std::function<Bytes(DiverterTest &, struct net_device *)> frame;
	// Runs before the frame is built and injected, for state such as a TIME_WAIT entry or the VRF
	// number.
	std::function<void(DiverterTest &)> prepare;   /* may be empty */
	int take;                                       /* protocol the handler takes */
	// The protocol numbers in the order offered. An empty list means that the stack decides before
	// it asks a handler.
	std::vector<int> offers_taken, offers_declined;
	int pos;                                        /* of the first offer */
	std::vector<std::string> out_taken, out_declined;
	std::function<long(struct net *)> counter;     /* may be empty */
	// How far the counter moves in each run; ignored when counter is empty.
	long delta_taken, delta_declined;
};

class OfferPoints : public DiverterTest {
public:
	void run(const Row &r, bool taken)
	{
		SCOPED_TRACE(std::string(r.name) + (taken ? " (taken)" : " (declined)"));
		clear_offers();
		slots[0].takes = taken ? std::set<int>{r.take} : std::set<int>{};
		// A prepare step may change the VRF, so it is saved here and put back at the end.
		// Otherwise the next row would run in the wrong one.
		int vrfid = ns->vrfid;
		if (r.prepare)
			r.prepare(*this);
		Bytes f = r.frame(*this, dev);
		// Clears the outcomes after preparing and building the frame, so that only the injection
		// is measured.
		sn::outcomes();
		// Counters keep growing over the rows in one namespace, so only the difference is
		// compared.
		long before = r.counter ? r.counter(ns) : 0;
		sn::inject_frame(dev, f);
		EXPECT_EQ(offered_protocols(), taken ? r.offers_taken : r.offers_declined);
		if (!offers.empty()) {
			EXPECT_EQ(offers[0].pos, r.pos);
		}
		EXPECT_EQ(stack_outcomes(), taken ? r.out_taken : r.out_declined);
		if (r.counter) {
			EXPECT_EQ(r.counter(ns) - before, taken ? r.delta_taken : r.delta_declined);
		}
		// A TIME_WAIT entry would otherwise live on and change the answer for a later segment on
		// the same ports.
		sn::clear_timewait();
		ns->vrfid = vrfid;
	}
};

TEST_F(OfferPoints, EachOfferPointTakenAndDeclined)
{
	// Takes a counter index and gives back a function that reads this counter from whichever
	// namespace run passes in.
	auto ip = [](int f) { return [f](struct net *n) { return (long)atomic_long_read(&n->mib.ip[f]); }; };
	auto quoted_udp = [](const char *from, const char *to) {
		/* The datagram we sent that the ICMP error quotes. */
		return sn::ipv4_packet(from, to, 17, sn::udp_datagram(from, to, 5000, 53, bytes("q")));
	};
	// A position of 20 is the data behind a plain IPv4 header, and 28 adds the 8-byte ICMP header.
	// UDP-Lite is offered as 17, like UDP. ARP and SNAP frames use 255, as do unknown protocols.
	// For the ARP request the reply goes out in both runs, so taking the packet does not suppress
	// it.
	const Row rows[] = {
		{"protocol without handler",
		 [](DiverterTest &, struct net_device *d) {
			 // Protocol 99 has no handler in the stack, so the offer carries 255 and not 99.
			 // Declining leads to ICMP 3/2, protocol unreachable, and one count as unknown
			 // protocol.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 99, bytes("data"));
		 },
		 nullptr, 255, {255}, {255}, 20, {}, {"icmp 3/2 to 10.0.0.2"},
		 ip(IPSTATS_MIB_INUNKNOWNPROTOS), 0, 1},
		{"protocol without handler: InDelivers",
		 [](DiverterTest &, struct net_device *d) {
			 // The same frame again, because a row can watch only one counter. A taken packet
			 // counts as delivered, a declined one does not.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 99, bytes("data"));
		 },
		 nullptr, 255, {255}, {255}, 20, {}, {"icmp 3/2 to 10.0.0.2"},
		 ip(IPSTATS_MIB_INDELIVERS), 1, 0},
		{"TCP SYN to a closed port",
		 [](DiverterTest &t, struct net_device *) { return t.syn_to(40000, 9); },
		 nullptr, 6, {6}, {6}, 20, {}, {"tcp rst to 10.0.0.2:40000"},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.tcp[TCP_MIB_OUTRSTS]); }, 0, 1},
		{"TCP segment with data to a TIME_WAIT socket",
		 [](DiverterTest &, struct net_device *d) {
			 // Data arriving for a TIME_WAIT pair is offered, and the reset is sent only if the
			 // handler declines.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 6,
					       sn::tcp_segment("10.0.0.2", "10.0.0.1", 40000, 8080, "A", bytes("late")));
		 },
		 [](DiverterTest &t) { ASSERT_EQ(sn::add_timewait(t.ns, AF_INET, "10.0.0.1", 8080, "10.0.0.2", 40000), 0); }, 6, {6}, {6}, 20, {},
		 {"tcp rst to 10.0.0.2:40000"}, nullptr, 0, 0},
		{"TCP ACK to a TIME_WAIT socket (not offered)",
		 [](DiverterTest &, struct net_device *d) {
			 // Without data the segment is answered from the TIME_WAIT entry itself. No handler is
			 // asked, so both runs must look the same.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 6,
					       sn::tcp_segment("10.0.0.2", "10.0.0.1", 40000, 8080, "A"));
		 },
		 [](DiverterTest &t) { ASSERT_EQ(sn::add_timewait(t.ns, AF_INET, "10.0.0.1", 8080, "10.0.0.2", 40000), 0); }, 6, {}, {}, 0,
		 {"tcp tw ack"}, {"tcp tw ack"}, nullptr, 0, 0},
		{"TCP segment with a data offset below its header (not offered, counted)",
		 [](DiverterTest &, struct net_device *d) {
			 // A data offset of 4 claims 16 bytes, less than the 20-byte minimum. The segment
			 // counts as an input error in both runs and is not offered.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 6,
					       with_doff(sn::tcp_segment("10.0.0.2", "10.0.0.1", 40000, 9, "S"), 4));
		 },
		 nullptr, 6, {}, {}, 0, {}, {}, [](struct net *n) { return (long)atomic_long_read(&n->mib.tcp[TCP_MIB_INERRS]); }, 1, 1},
		{"TCP segment whose options are not there (not offered, not counted)",
		 [](DiverterTest &, struct net_device *d) {
			 // A data offset of 15 claims 60 bytes, more than the segment has. It is dropped
			 // before the offer, and unlike the row above it is not counted.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 6,
					       with_doff(sn::tcp_segment("10.0.0.2", "10.0.0.1", 40000, 9, "S"), 15));
		 },
		 nullptr, 6, {}, {}, 0, {}, {}, [](struct net *n) { return (long)atomic_long_read(&n->mib.tcp[TCP_MIB_INERRS]); }, 0, 0},
		{"UDP to a closed port",
		 [](DiverterTest &t, struct net_device *) { return t.udp_to_closed(); }, nullptr, 17, {17},
		 {17}, 20, {}, {"icmp 3/3 to 10.0.0.2"},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.udp[UDP_MIB_NOPORTS]); }, 0, 1},
		{"UDP-Lite to a closed port",
		 [](DiverterTest &t, struct net_device *) { return t.udp_to_closed(IPPROTO_UDPLITE); }, nullptr,
		 17, {17}, {17}, 20, {}, {"icmp 3/3 to 10.0.0.2"},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.udplite[UDP_MIB_NOPORTS]); }, 0, 1},
		{"UDP broadcast without socket",
		 [](DiverterTest &, struct net_device *d) {
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.255", 17,
					       sn::udp_datagram("10.0.0.2", "10.0.0.255", 4000, 7777, bytes("all")));
		 },
		 nullptr, 17, {17}, {17}, 20, {}, {},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.udp[UDP_MIB_NOPORTS]); }, 0, 0},
		{"ICMP echo request",
		 [](DiverterTest &, struct net_device *d) {
			 // Position 28 shows that the ICMP header was already pulled when the handler is
			 // asked. Taking the request suppresses the echo reply.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 1, sn::icmp_message(8, 0, 0x10001, bytes("ping")));
		 },
		 nullptr, 1, {1}, {1}, 28, {}, {"icmp echo reply to 10.0.0.2"}, nullptr, 0, 0},
		{"ICMP timestamp reply (a discarded type): offered twice",
		 [](DiverterTest &, struct net_device *d) {
			 // The declining run sees protocol 1 twice for one packet. In the taking run the first
			 // offer ends it.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 1, sn::icmp_message(14, 0, 0, Bytes(12)));
		 },
		 nullptr, 1, {1}, {1, 1}, 28, {}, {}, nullptr, 0, 0},
		{"ICMP port unreachable for a datagram without socket: taken as ICMP",
		 [quoted_udp](DiverterTest &, struct net_device *d) {
			 // The error is offered first as ICMP and then, with 255, where no socket matches the
			 // quoted datagram. Taking it at the first point means that the second is not reached,
			 // and only a refusal at both counts as an ICMP error.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 1,
					       sn::icmp_message(3, 3, 0, quoted_udp("10.0.0.1", "10.0.0.2")));
		 },
		 nullptr, 1, {1}, {1, 255}, 28, {}, {},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.icmp[ICMP_MIB_INERRORS]); }, 0, 1},
		{"ICMP port unreachable for a datagram without socket: taken at the UDP error",
		 [quoted_udp](DiverterTest &, struct net_device *d) {
			 // The handler takes only 255 here, so even the taking run records the declined ICMP
			 // offer first.
			 return sn::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 1,
					       sn::icmp_message(3, 3, 0, quoted_udp("10.0.0.1", "10.0.0.2")));
		 },
		 nullptr, 255, {1, 255}, {1, 255}, 28, {}, {},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.icmp[ICMP_MIB_INERRORS]); }, 0, 1},
		{"ARP request for a local address",
		 [](DiverterTest &, struct net_device *d) { return sn::arp_frame(d, 1, "10.0.0.2", "10.0.0.1"); },
		 nullptr, 255, {255}, {255}, 0, {"arp reply 10.0.0.1 is-at dev eth0 to 10.0.0.2"},
		 {"arp reply 10.0.0.1 is-at dev eth0 to 10.0.0.2"}, nullptr, 0, 0},
		{"discovery SNAP frame (a VRF-2 namespace receives LLC)",
		 [](DiverterTest &, struct net_device *d) { return sn::snap_frame(d, qlx_snap_id, bytes("hello")); },
		 [](DiverterTest &t) { t.ns->vrfid = 2; }, 255, {255}, {255}, 8, {}, {}, nullptr, 0, 0},
		{"other SNAP frame (not offered)",
		 [](DiverterTest &, struct net_device *d) {
			 // An id other than qlx_snap_id. The namespace accepts the frame in VRF 2, so the
			 // missing offer is due to the id alone.
			 const uint8_t other[5] = {0, 0, 0x0c, 0x20, 0};
			 return sn::snap_frame(d, other, bytes("hello"));
		 },
		 [](DiverterTest &t) { t.ns->vrfid = 2; }, 255, {}, {}, 0, {}, {}, nullptr, 0, 0},
	};
	// One registration serves all rows; run changes only the set of protocols that the slot takes.
	reg(0);
	for (const Row &r : rows) {
		run(r, true);
		run(r, false);
	}
}

/* The position of the ICMP-error offer at the UDP error handler: the
 * quoted IP header, behind the ICMP header. */
TEST_F(DiverterTest, UdpErrorIsOfferedAtTheQuotedHeader)
{
	reg(0);
	// The quoted packet goes from our address to the peer, as if we had sent it. No socket owns
	// port 5000, so the error reaches the second offer.
	Bytes q = sn::ipv4_packet("10.0.0.1", "10.0.0.2", 17, sn::udp_datagram("10.0.0.1", "10.0.0.2", 5000, 53, bytes("q")));
	sn::inject_frame(dev, sn::ipv4_frame(dev, "10.0.0.2", "10.0.0.1", 1, sn::icmp_message(3, 3, 0, q)));
	ASSERT_EQ(offers.size(), 2u);
	EXPECT_EQ(offers[1].protocol, 255);
	// The outer IP header is still the network header, so the quoted header lies 20 + 8 bytes
	// behind it.
	EXPECT_EQ(offers[1].pos, 20 + 8);
}

TEST_F(DiverterTest, ArpIsOfferedOnlyOnDevicesWithIpv4Configuration)
{
	reg(0);
	// This device gets no IPv4 address, which is the only relevant difference from eth0. The
	// request asks for an address that eth0 would answer for.
	struct net_device *bare = sn::add_device(ns, "eth1");
	ASSERT_NE(bare, nullptr);
	sn::inject_frame(bare, sn::arp_frame(bare, 1, "10.0.0.2", "10.0.0.1"));
	EXPECT_TRUE(offers.empty());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{});
	// Removed here because TearDown knows only about dev and would put the namespace with this
	// device still in it.
	sn::remove_device(bare);
}

TEST_F(DiverterTest, ATakenArpReplyStillUpdatesTheNeighbourTable)
{
	reg(0);
	slots[0].takes = {255};
	// Operation 2 is a reply. The handler takes it, but the sender's address is learned all the
	// same, so taking is no way to keep entries out of the table.
	sn::inject_frame(dev, sn::arp_frame(dev, 2, "10.0.0.7", "10.0.0.1"));
	EXPECT_EQ(offered_protocols(), std::vector<int>{255});
	EXPECT_TRUE(sn::neigh_known(dev, "10.0.0.7"));
}

TEST_F(DiverterTest, UdpToAnOpenPortIsDeliveredWithoutOffer)
{
	reg(0);
	// The handler would take UDP, so the absence of an offer shows that the socket lookup comes
	// first.
	slots[0].takes = {17};
	struct socket *sock = nullptr;
	// A real socket on the port that udp_to_closed aims at, which turns the same frame into a
	// deliverable one.
	ASSERT_EQ(sn::socket(ns, AF_INET, SOCK_DGRAM, 0, &sock), 0);
	ASSERT_EQ(sn::bind_inet(sock, 7777), 0);
	sn::inject_frame(dev, udp_to_closed());
	EXPECT_TRUE(offers.empty());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{"udp deliver 7777"});
	EXPECT_EQ(skb_queue_len(&sock->sk->sk_receive_queue), 1u);
	sn::close(sock);
}

TEST_F(DiverterTest, AHandlerKeepsWhatItTakesOnlyThroughAClone)
{
	reg(0);
	slots[0].takes = {6};
	// Without the clone nothing would be left to look at, since the stack frees the original after
	// the handler has taken it.
	slots[0].keep_clone = true;
	sn::inject_frame(dev, syn_to(40000, 9));
	ASSERT_EQ(kept.size(), 1u);
	ASSERT_NE(kept[0], nullptr);
	/* The original is gone; the clone is the handler's to free. */
	EXPECT_EQ(sn::skb_ledger().live, ledger0.live + 1);
	// The transport header position is carried over to the clone, so the handler can still read
	// the TCP ports later.
	EXPECT_EQ(tcp_hdr(kept[0])->dest, htons(9));
}

/* ---- where this stack answers differently, with no diverter registered ---- */

TEST_F(DiverterTest, BgpSegmentsWithoutSocketAreFreedSilently)
{
	// Port 179 counts in either direction, so it is tried once as destination and once as source.
	for (auto [sport, dport] : {std::pair<uint16_t, uint16_t>{40000, 179}, {179, 40000}}) {
		// Both counters are read before each frame; neither an error nor a reset may be added.
		long inerrs = mib(ns->mib.tcp, TCP_MIB_INERRS), rsts = mib(ns->mib.tcp, TCP_MIB_OUTRSTS);
		sn::inject_frame(dev, syn_to(sport, dport));
		EXPECT_EQ(stack_outcomes(), std::vector<std::string>{}) << sport << ">" << dport;
		EXPECT_EQ(mib(ns->mib.tcp, TCP_MIB_INERRS), inerrs);
		EXPECT_EQ(mib(ns->mib.tcp, TCP_MIB_OUTRSTS), rsts);
	}
	/* Not offered either. */
	reg(0);
	// The slot does not take TCP either way, so only the recorded offers can show whether it was
	// asked.
	sn::inject_frame(dev, syn_to(40000, 179));
	EXPECT_TRUE(offers.empty());
	/* Other closed ports are still answered. */
	sn::inject_frame(dev, syn_to(40000, 180));
	// Port 180 is right next to 179 and gets the normal reset, so the silence applies to that port
	// alone.
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{"tcp rst to 10.0.0.2:40000"});
}

TEST_F(DiverterTest, TheStackAnswersAsUsualWithoutDiverters)
{
	// The expected list follows the order of injection: TCP, UDP, ICMP echo and ARP.
	sn::inject_frame(dev, syn_to(40000, 9));
	sn::inject_frame(dev, udp_to_closed());
	sn::inject_frame(dev, sn::ipv4_frame(dev, "10.0.0.2", "10.0.0.1", 1, sn::icmp_message(8, 0, 1, bytes("p"))));
	sn::inject_frame(dev, sn::arp_frame(dev, 1, "10.0.0.2", "10.0.0.1"));
	EXPECT_EQ(stack_outcomes(), (std::vector<std::string>{
					    "tcp rst to 10.0.0.2:40000", "icmp 3/3 to 10.0.0.2",
					    "icmp echo reply to 10.0.0.2",
					    "arp reply 10.0.0.1 is-at dev eth0 to 10.0.0.2"}));
}

TEST_F(DiverterTest, IcmpWithPagedDataGetsItsIpChecksumSetAgain)
{
	reg(0);
	/* A LOCAL_IN hook that changes the IP header behind the checksum. */
	sn::set_nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_IN, [](struct sk_buff *skb) {
		// Changing the TTL without adjusting the checksum leaves the header with a wrong sum,
		// which the handler then reports.
		ip_hdr(skb)->ttl--;
		return NF_ACCEPT;
	});
	Bytes f = sn::ipv4_frame(dev, "10.0.0.2", "10.0.0.1", 1, sn::icmp_message(8, 0, 1, Bytes(32)));
	sn::inject_frame(dev, f);
	// The same frame again, but with part of its data held in pages. This is the only difference
	// between the two offers.
	sn::inject_frame_paged(dev, f, 16);
	ASSERT_EQ(offers.size(), 2u);
	EXPECT_FALSE(offers[0].iph_csum_ok);    /* linear: left alone */
	EXPECT_TRUE(offers[1].iph_csum_ok);     /* paged: recomputed */
	/* The paged message is still answered. */
	EXPECT_EQ(stack_outcomes(), (std::vector<std::string>{"icmp echo reply to 10.0.0.2",
							       "icmp echo reply to 10.0.0.2"}));
}

/* ---- punt ---- */

class PuntTest : public DiverterTest {
protected:
	struct net_device *out = nullptr;
	void SetUp() override
	{
		DiverterTest::SetUp();
		out = sn::add_device(ns, "eth1");
		ASSERT_NE(out, nullptr);
		ASSERT_EQ(sn::add_ipv4(out, "10.0.1.1", 24, nullptr), 0);
		sn::set_ipv4_forwarding(dev, false);
		// Punting is switched per input device, so it is set on eth0, where the frames arrive.
		dev->punt = 1;
		sn::outcomes();
	}
	void TearDown() override
	{
		// The second device goes first, while the namespace still exists; the base class puts the
		// namespace.
		sn::remove_device(out);
		DiverterTest::TearDown();
	}
	Bytes to_forward()
	{
		return sn::ipv4_frame(dev, "10.0.0.2", "10.0.1.5", 17,
				      sn::udp_datagram("10.0.0.2", "10.0.1.5", 4000, 53, bytes("fwd")));
	}
	long indelivers()
	{
		return mib(ns->mib.ip, IPSTATS_MIB_INDELIVERS);
	}
};

TEST_F(PuntTest, AForwardingOffPacketIsPuntedThroughLocalIn)
{
	reg(0);
	slots[0].takes = {255};
	// Read before the first packet. Both later checks use this base, so the second one shows that
	// declining adds nothing.
	long d0 = indelivers();
	sn::inject_frame(dev, to_forward());
	EXPECT_EQ(offered_protocols(), std::vector<int>{255});
	// The data pointer is still at the IP header here, unlike the offers after local delivery,
	// where the header is already pulled.
	EXPECT_EQ(offers[0].pos, 0);
	EXPECT_EQ(indelivers(), d0 + 1);
	// Reads the full outcomes, since the netfilter passes are the point: family 2 is IPv4, and
	// hooks 0 and 1 are pre-routing and local-in.
	std::vector<std::string> o = sn::outcomes();
	EXPECT_EQ(o, (std::vector<std::string>{"nf 2/0 accept", "nf 2/1 accept"}));

	/* declined: dropped without ICMP and without a counter */
	slots[0].takes.clear();
	clear_offers();
	long nr = mib(ns->mib.ip, IPSTATS_MIB_INNOROUTES);
	sn::inject_frame(dev, to_forward());
	EXPECT_EQ(offered_protocols(), std::vector<int>{255});
	EXPECT_EQ(indelivers(), d0 + 1);
	EXPECT_EQ(mib(ns->mib.ip, IPSTATS_MIB_INNOROUTES), nr);
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{});
}

TEST_F(PuntTest, ThePuntHookCanDropAndWithoutDiverterThePacketGoesSilently)
{
	// No diverter is registered yet, and the packet still gets no ICMP answer while the flag is
	// set.
	sn::inject_frame(dev, to_forward());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{});

	reg(0);
	slots[0].takes = {255};
	// The hook runs before the offer, so a filter rule can keep punted packets from the handlers.
	// A dropped packet is not counted as delivered.
	sn::set_nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_IN, [](struct sk_buff *) { return NF_DROP; });
	long d0 = indelivers();
	sn::inject_frame(dev, to_forward());
	EXPECT_TRUE(offers.empty());
	EXPECT_EQ(indelivers(), d0);
}

TEST_F(PuntTest, NoPuntWithoutTheFlagOrForAPacketWithoutRoute)
{
	reg(0);
	slots[0].takes = {255};
	/* no route at all: the error route answers, no punt */
	sn::inject_frame(dev, sn::ipv4_frame(dev, "10.0.0.2", "192.168.9.9", 17,
					     sn::udp_datagram("10.0.0.2", "192.168.9.9", 1, 2, bytes("x"))));
	// Here the destination matches no route, and the answer is ICMP 3/0, network unreachable,
	// although the flag is set.
	EXPECT_TRUE(offers.empty());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{"icmp 3/0 to 10.0.0.2"});

	/* flag off: the ordinary drop */
	dev->punt = 0;
	// The destination is the one that was punted before, so the flag alone makes the difference.
	sn::inject_frame(dev, to_forward());
	EXPECT_TRUE(offers.empty());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{});
	dev->punt = 1;

	/* other route input errors (a multicast source): dropped, not punted */
	sn::inject_frame(dev, sn::ipv4_frame(dev, "224.0.0.5", "10.0.1.5", 17,
					     sn::udp_datagram("224.0.0.5", "10.0.1.5", 1, 2, bytes("x"))));
	// The destination has a route, but a multicast address is not valid as a source. The flag does
	// not turn this failure into a punt.
	EXPECT_TRUE(offers.empty());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{});

	/* forwarding on: forwarded, not punted */
	dev->punt = 1;
	// With forwarding on, the same packet leaves through eth1, and the flag has no effect.
	sn::set_ipv4_forwarding(dev, true);
	sn::inject_frame(dev, to_forward());
	EXPECT_TRUE(offers.empty());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{"forward eth1"});
}

/* ---- IPv6 ---- */

class Ipv6OfferPoints : public OfferPoints {
public:
	void SetUp() override
	{
		// The base setup must come first, because it creates the device that gets the IPv6 address
		// here.
		OfferPoints::SetUp();
		ASSERT_EQ(sn::add_ipv6(dev, "fd00::1"), 0);
	}
	// The address as 16 raw bytes in network order, which is how it appears in the body of
	// neighbour discovery messages.
	static Bytes target(const char *a)
	{
		struct in6_addr t;
		inet_pton(AF_INET6, a, &t);
		return Bytes(t.s6_addr, t.s6_addr + 16);
	}
	// Sender is always fd00::2. The destination can be changed for the multicast row; it must then
	// match the address used for the UDP checksum.
	static Bytes v6(struct net_device *d, int nh, const Bytes &payload, const char *to = "fd00::1")
	{
		return sn::ipv6_frame(d, "fd00::2", to, nh, payload);
	}
};

TEST_F(Ipv6OfferPoints, EachOfferPointTakenAndDeclined)
{
	auto ip6 = [](int f) { return [f](struct net *n) { return (long)atomic_long_read(&n->mib.ip6[f]); }; };
	// The addresses are passed because the ICMPv6 checksum also covers a pseudo-header with source
	// and destination.
	auto icmp6 = [](int type, int code, uint32_t rest, const Bytes &body) {
		return sn::icmp6_message("fd00::2", "fd00::1", type, code, rest, body);
	};
	/* The datagram we sent that the ICMPv6 error quotes. */
	Bytes quoted = sn::ipv6_packet("fd00::1", "fd00::2", 17,
				       sn::udp6_datagram("fd00::1", "fd00::2", 5000, 53, bytes("q")));
	// A redirect carries two addresses one after the other, first the better next hop and then the
	// destination, 32 bytes in all.
	Bytes redirect_body = target("fd00::9");
	Bytes dst = target("fd00::10");
	redirect_body.insert(redirect_body.end(), dst.begin(), dst.end());
	// Positions are 40 behind the IPv6 header and 48 behind the ICMPv6 header. Taking a neighbour
	// solicitation suppresses the advertisement, while advertisements and redirects take effect in
	// both runs.
	const Row rows[] = {
		{"next header without handler",
		 [](DiverterTest &, struct net_device *d) { return v6(d, 99, bytes("data")); }, nullptr, 255,
		 {255}, {255}, 40, {}, {"icmp6 4/1 to fd00::2"}, ip6(IPSTATS_MIB_INDELIVERS), 1, 0},
		{"next header without handler: device counter",
		 [](DiverterTest &, struct net_device *d) { return v6(d, 99, bytes("data")); }, nullptr, 255,
		 {255}, {255}, 40, {}, {"icmp6 4/1 to fd00::2"},
		 [this](struct net *) { return (long)atomic_long_read(&dev->ip6_ptr->stats[IPSTATS_MIB_INUNKNOWNPROTOS]); },
		 0, 1},
		{"TCP SYN to a closed port",
		 [](DiverterTest &, struct net_device *d) {
			 // As with IPv4, a refused SYN gets a reset. No counter is watched in this row.
			 return v6(d, 6, sn::tcp6_segment("fd00::2", "fd00::1", 40000, 9, "S"));
		 },
		 nullptr, 6, {6}, {6}, 40, {}, {"tcp6 rst to [fd00::2]:40000"}, nullptr, 0, 0},
		{"TCP segment with data to a TIME_WAIT socket",
		 [](DiverterTest &, struct net_device *d) {
			 // The TIME_WAIT entry added by this row has the same addresses and ports, so the late
			 // data meets it and not a closed port.
			 return v6(d, 6, sn::tcp6_segment("fd00::2", "fd00::1", 40000, 8080, "A", bytes("late")));
		 },
		 [](DiverterTest &t) { ASSERT_EQ(sn::add_timewait(t.ns, AF_INET6, "fd00::1", 8080, "fd00::2", 40000), 0); }, 6, {6}, {6}, 40, {},
		 {"tcp6 rst to [fd00::2]:40000"}, nullptr, 0, 0},
		{"TCP SYN to port 179 (not offered, no reset)",
		 [](DiverterTest &, struct net_device *d) {
			 // Port 179 is silent over IPv6 too: no offer and no reset in either run.
			 return v6(d, 6, sn::tcp6_segment("fd00::2", "fd00::1", 40000, 179, "S"));
		 },
		 nullptr, 6, {}, {}, 0, {}, {}, nullptr, 0, 0},
		{"TCP segment with a data offset below its header (not offered, counted)",
		 [](DiverterTest &, struct net_device *d) {
			 // 16 claimed bytes are below the TCP minimum of 20, so the segment counts as an input
			 // error before any offer.
			 return v6(d, 6, with_doff(sn::tcp6_segment("fd00::2", "fd00::1", 40000, 9, "S"), 4));
		 },
		 nullptr, 6, {}, {}, 0, {}, {}, [](struct net *n) { return (long)atomic_long_read(&n->mib.tcp[TCP_MIB_INERRS]); }, 1, 1},
		{"TCP segment whose options are not there (not offered, not counted)",
		 [](DiverterTest &, struct net_device *d) {
			 // 60 claimed bytes are more than the segment holds; it is dropped without an offer
			 // and without a count.
			 return v6(d, 6, with_doff(sn::tcp6_segment("fd00::2", "fd00::1", 40000, 9, "S"), 15));
		 },
		 nullptr, 6, {}, {}, 0, {}, {}, [](struct net *n) { return (long)atomic_long_read(&n->mib.tcp[TCP_MIB_INERRS]); }, 0, 0},
		{"UDP to a closed port",
		 [](DiverterTest &, struct net_device *d) {
			 // Declining gives ICMPv6 1/4, port unreachable, and one NoPorts count; taking
			 // prevents both.
			 return v6(d, 17, sn::udp6_datagram("fd00::2", "fd00::1", 4000, 7777, bytes("ping")));
		 },
		 nullptr, 17, {17}, {17}, 40, {}, {"icmp6 1/4 to fd00::2"},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.udp6[UDP_MIB_NOPORTS]); }, 0, 1},
		{"UDP-Lite to a closed port",
		 [](DiverterTest &, struct net_device *d) {
			 // The offer says 17 although the next header is UDP-Lite, and the count goes to the
			 // separate UDP-Lite table.
			 return v6(d, IPPROTO_UDPLITE,
				   sn::udp6_datagram("fd00::2", "fd00::1", 4000, 7777, bytes("ping"), IPPROTO_UDPLITE));
		 },
		 nullptr, 17, {17}, {17}, 40, {}, {"icmp6 1/4 to fd00::2"},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.udplite6[UDP_MIB_NOPORTS]); }, 0, 1},
		{"UDP multicast without socket (not offered)",
		 [](DiverterTest &, struct net_device *d) {
			 // Unlike the IPv4 broadcast row, which is offered, multicast without a listener does
			 // not reach the handlers.
			 return v6(d, 17, sn::udp6_datagram("fd00::2", "ff02::1", 4000, 7777, bytes("all")), "ff02::1");
		 },
		 nullptr, 17, {}, {}, 0, {}, {}, nullptr, 0, 0},
		{"ICMPv6 echo request",
		 [icmp6](DiverterTest &, struct net_device *d) { return v6(d, 58, icmp6(128, 0, 1, bytes("ping"))); },
		 nullptr, 58, {58}, {58}, 48, {}, {"icmp6 echo reply to fd00::2"}, nullptr, 0, 0},
		{"neighbour solicitation for a local address",
		 [icmp6](DiverterTest &, struct net_device *d) { return v6(d, 58, icmp6(135, 0, 0, target("fd00::1"))); },
		 nullptr, 58, {58}, {58}, 48, {}, {"ndisc na fd00::1"}, nullptr, 0, 0},
		{"neighbour advertisement",
		 [icmp6](DiverterTest &, struct net_device *d) { return v6(d, 58, icmp6(136, 0, 0x60000000, target("fd00::7"))); },
		 nullptr, 58, {58}, {58}, 48, {"ndisc neigh update fd00::7"}, {"ndisc neigh update fd00::7"},
		 nullptr, 0, 0},
		{"redirect",
		 [icmp6, redirect_body](DiverterTest &, struct net_device *d) { return v6(d, 58, icmp6(137, 0, 0, redirect_body)); },
		 nullptr, 58, {58}, {58}, 48, {"ndisc redirect"}, {"ndisc redirect"}, nullptr, 0, 0},
		{"port unreachable for a datagram without socket: taken as ICMPv6",
		 [icmp6, quoted](DiverterTest &, struct net_device *d) { return v6(d, 58, icmp6(1, 4, 0, quoted)); },
		 nullptr, 58, {58}, {58, 255}, 48, {}, {},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.icmp6[ICMP_MIB_INERRORS]); }, 0, 1},
		{"port unreachable for a datagram without socket: taken at the UDP error",
		 [icmp6, quoted](DiverterTest &, struct net_device *d) { return v6(d, 58, icmp6(1, 4, 0, quoted)); },
		 nullptr, 255, {58, 255}, {58, 255}, 48, {}, {},
		 [](struct net *n) { return (long)atomic_long_read(&n->mib.icmp6[ICMP_MIB_INERRORS]); }, 0, 1},
	};
	reg(0);
	for (const Row &r : rows) {
		run(r, true);
		run(r, false);
	}
}

class Ipv6PuntTest : public DiverterTest {
public:
	// The device whose counters the no-route case uses. It starts without an IPv6 address, so that
	// a test can choose whether it has IPv6 data.
	struct net_device *lo = nullptr;
	void SetUp() override
	{
		DiverterTest::SetUp();
		ASSERT_EQ(sn::add_ipv6(dev, "fd00::1"), 0);
		lo = sn::add_device(ns, "lo");
		ASSERT_NE(lo, nullptr);
		dev->punt = 1;
	}
	void TearDown() override
	{
		sn::remove_device(lo);
		DiverterTest::TearDown();
	}
	Bytes unroutable()
	{
		// No prefix covers fd99::5, so the lookup finds no route. This differs from the IPv4 punt,
		// which needs a route with forwarding off.
		return sn::ipv6_frame(dev, "fd00::2", "fd99::5", 17,
				      sn::udp6_datagram("fd00::2", "fd99::5", 4000, 53, bytes("x")));
	}
	long ns_stat(int f) { return mib(ns->mib.ip6, f); }
	static long dev_stat(struct net_device *d, int f)
	{
		// -1 tells a device without IPv6 data apart from a counter that is still 0.
		return d->ip6_ptr ? atomic_long_read(&d->ip6_ptr->stats[f]) : -1;
	}
};

TEST_F(Ipv6PuntTest, AnUnroutablePacketIsPuntedAndCountedOnTheRoutesDevice)
{
	// The address gives lo its IPv6 data and with it a set of counters.
	ASSERT_EQ(sn::add_ipv6(lo, "::1"), 0);
	reg(0);
	slots[0].takes = {255};
	// Adding the address may leave outcomes of its own, and the exact comparison below must see
	// only this packet.
	sn::outcomes();
	sn::inject_frame(dev, unroutable());
	EXPECT_EQ(offered_protocols(), std::vector<int>{255});
	EXPECT_EQ(offers[0].pos, 0);
	// Family 10 is IPv6; hooks 0 and 1 are pre-routing and local-in.
	EXPECT_EQ(sn::outcomes(), (std::vector<std::string>{"nf 10/0 accept", "nf 10/1 accept"}));
	// Absolute values are enough, because the namespace is new for each test and this is its first
	// delivered packet.
	EXPECT_EQ(ns_stat(IPSTATS_MIB_INDELIVERS), 1);
	EXPECT_EQ(dev_stat(lo, IPSTATS_MIB_INDELIVERS), 1);
	// The frame came in on dev, but the delivery is booked on the device of the route.
	EXPECT_EQ(dev_stat(dev, IPSTATS_MIB_INDELIVERS), 0);

	/* declined: no counter, no ICMPv6 */
	slots[0].takes.clear();
	sn::inject_frame(dev, unroutable());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{});
	// Still 1 from the first packet, so the declined one added nothing.
	EXPECT_EQ(ns_stat(IPSTATS_MIB_INDELIVERS), 1);
	EXPECT_EQ(ns_stat(IPSTATS_MIB_INNOROUTES), 0);
	EXPECT_EQ(dev_stat(lo, IPSTATS_MIB_INNOROUTES), 0);

	/* the punt hook drops: not offered */
	clear_offers();
	sn::set_nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_IN, [](struct sk_buff *) { return NF_DROP; });
	sn::inject_frame(dev, unroutable());
	EXPECT_TRUE(offers.empty());
	// The hook is removed here and not left to TearDown, since the next part needs the packet to
	// get through.
	sn::set_nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_IN, nullptr);

	/* without the flag: the no-route counter and ICMPv6 as usual */
	dev->punt = 0;
	sn::inject_frame(dev, unroutable());
	EXPECT_TRUE(offers.empty());
	EXPECT_EQ(stack_outcomes(), std::vector<std::string>{"icmp6 1/0 to fd00::2"});
	EXPECT_EQ(ns_stat(IPSTATS_MIB_INNOROUTES), 1);
	// One count each, from the last packet alone; the declined and the dropped punts left these
	// counters at 0.
	EXPECT_EQ(dev_stat(lo, IPSTATS_MIB_INNOROUTES), 1);
}

TEST_F(Ipv6PuntTest, ARouteDeviceWithoutIpv6DataCountsOnlyTheNamespace)
{
	reg(0);
	slots[0].takes = {255};
	// Here lo has no IPv6 data, so the stack has no device counters to update and must cope with
	// that.
	sn::inject_frame(dev, unroutable());
	EXPECT_EQ(offered_protocols(), std::vector<int>{255});
	EXPECT_EQ(ns_stat(IPSTATS_MIB_INDELIVERS), 1);
	EXPECT_EQ(dev_stat(lo, IPSTATS_MIB_INDELIVERS), -1);
}

/* ---- concurrency ---- */

TEST_F(DiverterTest, DeregistrationWaitsForARunningHandler)
{
	// inside says that the handler has been entered, release lets it leave, and returned is set
	// once the deregistration has come back.
	std::atomic<bool> inside{false}, release{false}, returned{false};
	slots[0].during = [&] {
		inside = true;
		while (!release)
			std::this_thread::yield();
	};
	reg(0);
	/* An offer from a context outside the receive softirq (the simulated
	 * CPU stays free for the deregistration). */
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb->dev = dev;
	std::thread rx([&] { EXPECT_EQ(inet_dualstack_handler(17, skb), 1); });
	// Waiting for the handler to be entered makes sure that the deregistration overlaps with a
	// running call.
	while (!inside)
		std::this_thread::yield();
	std::atomic<bool> started{false};
	std::thread unreg([&] {
		started = true;
		EXPECT_EQ(dereg(0), 0);
		returned = true;
	});
	// Makes the loop below start only when the second thread is running; otherwise a late start
	// would look like a wait.
	while (!started)
		std::this_thread::yield();
	/* The record is unlinked at once, but the call does not return while
	 * the handler runs. */
	for (int i = 0; i < 100000 && !returned; i++)
		std::this_thread::yield();
	// The many yields give a deregistration that does not wait the time to return and be caught.
	// They do not prove waiting for all schedules.
	EXPECT_FALSE(returned);
	// Released before either join: both threads wait for the handler to end, so joining first
	// would hang.
	release = true;
	unreg.join();
	rx.join();
	EXPECT_TRUE(returned);
	// Freed only after the receiving thread has ended, because that thread uses the packet without
	// a reference of its own.
	kfree_skb(skb);
	/* No call through the record after deregistration. */
	clear_offers();
	// The slot still has its callback set, but it is no longer linked, so this packet must not
	// reach it.
	sn::inject_frame(dev, udp_to_closed());
	EXPECT_TRUE(offers.empty());
}

TEST_F(DiverterTest, RegistrationRacingTheReceivePath)
{
	std::atomic<bool> stop{false};
	slots[2].takes = {17};
	// Registered first, so it stays at the tail while slots 0 and 1 come and go in front of it.
	// Every walk must get through to it.
	reg(2);
	std::thread rx([&] {
		while (!stop)
			sn::inject_frame(dev, udp_to_closed());
	});
	/* A reader outside the softirq walks the list while it changes. */
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb->dev = dev;
	std::atomic<long> direct{0};
	std::thread reader([&] {
		while (!stop) {
			// Slots 0 and 1 decline and the tail takes, so 0 is the only right answer. A 1 would
			// mean that the walk lost the rest of the list during a change.
			EXPECT_EQ(inet_dualstack_handler(17, skb), 0);
			direct++;
		}
	});
	/* At least 300 rounds, and on until the reader has walked the list
	 * (on a loaded machine its thread may start late). */
	for (int round = 0; round < 300 || (direct.load() == 0 && round < 1000000); round++) {
		// The two records alternate. Each is removed before the other is added, so there is never
		// more than one record in front of the tail.
		int i = round % 2;
		ASSERT_EQ(register_dualstack_diverter(&slots[i].dv), 0);
		registered[i] = true;
		ASSERT_EQ(dereg(i), 0);
	}
	// Both loops poll this flag, and the packet and the counters may be touched only after the two
	// joins.
	stop = true;
	rx.join();
	reader.join();
	kfree_skb(skb);
	// Guards against an empty success: without a single direct walk the test would have raced
	// nothing there.
	EXPECT_GT(direct.load(), 0);
	/* Every offer ended at the last handler, which takes it: no answers. */
	for (const std::string &o : stack_outcomes())
		EXPECT_EQ(o, "") << "unexpected outcome " << o;
	// Other protocols here would mean that a handler saw a packet which none of the threads sent.
	std::lock_guard<std::mutex> g(offers_lock);
	for (const Offer &o : offers)
		EXPECT_EQ(o.protocol, 17);
}

/* ---- the demonstration module ---- */

TEST_F(DiverterTest, DemonstrationModuleSeesTheTcpSegmentAndTheArpRequest)
{
	// The expected log lines contain "vrf 0", so the number is set explicitly.
	ns->vrfid = 0;
	sim::log_clear();
	ASSERT_EQ(sim::insmod("demo_diverter"), 0);
	// The function lives in the loaded module, so it is looked up after insmod and must not be
	// called after rmmod.
	auto seen = sim::module_fn<int (*)(void)>("demo_diverter", "demo_diverter_seen");
	ASSERT_NE(seen, nullptr);
	ASSERT_EQ(sn::send_demo_traffic(dev), 0);
	// The two are the TCP segment and the ARP request that the log lines below describe.
	EXPECT_EQ(seen(), 2);
	std::string log = sim::dmesg();
	sim::log_clear();
	EXPECT_NE(log.find("demo_diverter: proto 6 vrf 0 dev eth0: TCP 10.0.0.2:40000 -> 10.0.0.1:9, taken"), std::string::npos) << log;
	EXPECT_NE(log.find("demo_diverter: proto 255 vrf 0 dev eth0: ARP op 1, declined"), std::string::npos);
	/* The segment was taken (no reset); the ARP request was answered. */
	EXPECT_EQ(log.find("tcp rst"), std::string::npos);
	EXPECT_NE(log.find("demo: ARP request for 10.0.0.1: arp reply"), std::string::npos);
	// Unloading has to take the module's record out of the registry, which the second round of
	// traffic then checks.
	EXPECT_EQ(sim::rmmod("demo_diverter"), 0);
	// The same traffic without the module: the SYN now gets its reset, and no line with the
	// module's prefix appears.
	EXPECT_EQ(sn::send_demo_traffic(dev), 0);
	log = sim::dmesg();
	EXPECT_NE(log.find("demo: TCP SYN to 10.0.0.1:9: tcp rst"), std::string::npos) << log;
	EXPECT_EQ(log.find("demo_diverter:"), std::string::npos);
}

} // namespace
