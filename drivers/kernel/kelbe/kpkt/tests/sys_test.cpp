// pakvo's debug tree on a two-ASIC board: vpktdrv's settings, the asic0
// and asic1 directories (statistics, descriptor dumps, clearing, test
// transmit and receive, asic0's queue repairs), the trace switch, and the
// tree's creation and removal.
#include "pakvo_fixture.h"

#include <algorithm>

using namespace pakvo_test;

namespace {

const std::string kDrv = "/sys/class/pakvo/pakvo/vpktdrv";

class SysTest : public PakvoTest {
public:
	void up(const std::string &args = "")
	{
		base_two();
		ASSERT_EQ(load_pakvo(args), 0);
		asic->clear_accesses();
		asic1->clear_accesses();
		sim::log_clear();
	}
	static std::string f(const std::string &rel) { return kDrv + "/" + rel; }
	long put(const std::string &rel, const std::string &text)
	{
		return sim::write_file(f(rel), text);
	}
	int &flag(const char *name) { return *var<int>("pakvo", name); }
	static std::vector<u32> writes(Asic &a)
	{
		std::vector<u32> w;
		for (auto &x : a.accesses())
			if (x.write)
				w.push_back(x.off);
		return w;
	}
};

/* Both ASICs get a directory; only asic0 the repair files; the dumps are
 * world-readable; unload takes the whole tree away. */
TEST_F(SysTest, TheTreeOfATwoAsicBoard)
{
	up();
	auto top = sim::list_dir(kDrv);
	for (const char *n : { "asic0", "asic1", "vpkt_start", "vpkt_set_rx_di", "vpkt_set_bmcast",
			       "vpkt_set_tx_intr_dis_cnt" })
		EXPECT_NE(std::find(top.begin(), top.end(), n), top.end()) << n;
	auto a0 = sim::list_dir(f("asic0")), a1 = sim::list_dir(f("asic1"));
	EXPECT_EQ(a0.size(), 32u + 4 + 8);
	EXPECT_EQ(a1.size(), 32u + 4 + 6);
	for (const char *n : { "rx_31", "tx_3", "rx_asic1_stat", "tx_asic1_stat", "clear_rx_asic1_stat",
			       "clear_tx_asic1_stat", "test_tx_asic1", "test_rx_asic1" })
		EXPECT_NE(std::find(a1.begin(), a1.end(), n), a1.end()) << n;
	EXPECT_TRUE(sim::exists(f("asic0/vpkt_rx_asic_q_hang_recovery0")));
	EXPECT_TRUE(sim::exists(f("asic0/write_rx_asic_q_descriptor0")));
	EXPECT_FALSE(sim::exists(f("asic1/vpkt_rx_asic_q_hang_recovery0")));
	sim::Stat st;
	ASSERT_EQ(sim::stat(f("asic1/rx_7"), &st), 0);
	EXPECT_EQ(st.mode & 0777, 0444u);
	ASSERT_EQ(sim::stat(f("asic0/test_tx_asic0"), &st), 0);
	EXPECT_EQ(st.mode & 0777, 0644u);
	EXPECT_EQ(state()->asic[0].sysfs_created, 1u);
	EXPECT_EQ(state()->asic[1].sysfs_created, 1u);
	EXPECT_EQ(va(1)->kobj != nullptr, true);
	unload_pakvo();
	EXPECT_FALSE(sim::exists(kDrv));
	EXPECT_FALSE(sim::exists("/sys/class/pakvo"));
}

/* Each creation step failing: past vpktdrv the load fails and leaves no
 * file and nothing allocated (the fixture checks the ledger); vpktdrv
 * itself failing leaves a module without the tree. */
TEST_F(SysTest, CreationFailingAtEachStepIsUndone)
{
	base_two();
	// the files the load makes before vpktdrv's first
	int o = 0;
	for (;; o++) {
		ASSERT_LT(o, 16);
		sim::log_clear();
		sim::vfs_fail("sysfs_create_file", -ENOMEM, o);
		int r = load_pakvo();
		sim::vfs_fail_clear();
		if (r == 0)
			unload_pakvo();
		if (sim::log_contains("VPKT: Failed to create vpkt asic start attribute"))
			break;
	}
	// then vpktdrv's four files, asic0's 44, asic1's 42
	for (int skip : { 1, 3, 4, 36, 47, 48, 60, 89 }) {
		SCOPED_TRACE(skip);
		sim::vfs_fail("sysfs_create_file", -ENOMEM, o + skip);
		EXPECT_EQ(load_pakvo(), -1);
		sim::vfs_fail_clear();
		EXPECT_FALSE(sim::exists("/dev/pakvo"));
		EXPECT_FALSE(sim::exists(kDrv));
		EXPECT_EQ(buffers_out(), 0u);
	}
	// the directories: vpktdrv failing leaves a module without the tree
	int d = 0;
	for (;; d++) {
		ASSERT_LT(d, 16);
		sim::log_clear();
		sim::vfs_fail("kobject_create_and_add", -ENOMEM, d);
		int r = load_pakvo();
		sim::vfs_fail_clear();
		bool top = sim::log_contains("VPKT: Failed to create top kobject");
		if (r == 0)
			unload_pakvo();
		if (top) {
			EXPECT_EQ(r, 0);
			break;
		}
	}
	for (int skip : { 1, 2 }) {
		SCOPED_TRACE(testing::Message() << "asic directory " << skip);
		sim::vfs_fail("kobject_create_and_add", -ENOMEM, d + skip);
		EXPECT_EQ(load_pakvo(), -1);
		sim::vfs_fail_clear();
		EXPECT_FALSE(sim::exists(kDrv));
	}
	sim::vfs_fail("kobject_create_and_add", -ENOMEM, d);
	ASSERT_EQ(load_pakvo(), 0);
	sim::vfs_fail_clear();
	EXPECT_TRUE(sim::exists("/dev/pakvo"));
	EXPECT_FALSE(sim::exists(kDrv));
	unload_pakvo();
	ASSERT_EQ(load_pakvo(), 0);
	EXPECT_TRUE(sim::exists(f("asic1/test_rx_asic1")));
}

/* The three settings: values in range taken (and traced), others and
 * unparsable text ignored; every store returns its length. */
TEST_F(SysTest, SettingsTakeOnlyTheirRange)
{
	up();
	flag("vpkt_trace") = 1;
	struct Case {
		const char *file, *var, *text;
		int want;
	};
	const Case cases[] = {
		{ "vpkt_set_rx_di", "vpkt_rx_di", "0", 0 },
		{ "vpkt_set_rx_di", "vpkt_rx_di", "33", 0 },
		{ "vpkt_set_rx_di", "vpkt_rx_di", "32\n", 32 },
		{ "vpkt_set_rx_di", "vpkt_rx_di", "-1", 32 },
		{ "vpkt_set_bmcast", "vpkt_bmcast", "2", 0 },
		{ "vpkt_set_bmcast", "vpkt_bmcast", "1", 1 },
		{ "vpkt_set_bmcast", "vpkt_bmcast", "x", 1 },
		{ "vpkt_set_bmcast", "vpkt_bmcast", "0", 0 },
		{ "vpkt_set_tx_intr_dis_cnt", "vpkt_tx_intr_disable_cnt", "11", 8 },
		{ "vpkt_set_tx_intr_dis_cnt", "vpkt_tx_intr_disable_cnt", "0", 0 },
		{ "vpkt_set_tx_intr_dis_cnt", "vpkt_tx_intr_disable_cnt", "ten", 0 },
		{ "vpkt_set_tx_intr_dis_cnt", "vpkt_tx_intr_disable_cnt", "10", 10 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.file << " " << c.text);
		EXPECT_EQ(put(c.file, c.text), (long)strlen(c.text));
		EXPECT_EQ(flag(c.var), c.want);
	}
	EXPECT_TRUE(sim::log_contains("VPKT: setting di to 32"));
	EXPECT_TRUE(sim::log_contains("VPKT: setting bmcast to 1"));
	EXPECT_TRUE(sim::log_contains("VPKT: setting tx_intr_dis_cnt to 0"));
	EXPECT_FALSE(sim::log_contains("VPKT: setting di to 33"));
	flag("vpkt_trace") = 0;
	EXPECT_EQ(sim::cat(f("vpkt_set_rx_di")), "di is 32\n");
	EXPECT_EQ(sim::cat(f("vpkt_set_bmcast")), "bmcast is 0\n0: bmcast disabled\n1: bmcast enabled\n");
	std::string t = sim::cat(f("vpkt_set_tx_intr_dis_cnt"));
	EXPECT_EQ(t.rfind("tx_intr_dis_cnt is 10\nStrictly for development purposes only! \n", 0), 0u);
	EXPECT_NE(t.find(" Set to 0 to disable.\n"), std::string::npos);
	put("vpkt_set_tx_intr_dis_cnt", "8");
}

/* The statistics texts of the receive ASIC and of ASIC 1, which does not
 * receive; the dumps show register offsets. */
TEST_F(SysTest, StatisticsAndDumpsPerAsic)
{
	up();
	pkt->set_reg(VPKT_RX_CELL_COUNT_HI, 1);
	pkt->set_reg(VPKT_RX_CELL_COUNT_LO, 2);
	pkt->set_reg(VPKT_RX_PKT_ERROR, 0xAB);
	pkt1->set_reg(VPKT_TX_PKT_COUNT_LO, 0x77);
	va(1)->tx_xfer_interrupt = 0x55;
	std::string rx = sim::cat(f("asic0/rx_asic0_stat"));
	const char *const lines[] = { "RxPacketCellCount 0x100000002\n", "RxPacketControl   0x801\n",
				      "RxPacketError     0xab\n", "RxPacketMtu       0x618\n",
				      "SupervisorCellCredit 0x", "IndicationMask    0x",
				      "InterruptMask     0x", "ActiveInterrupts  0x",
				      "RxXferComplete    0x0\n", "FifoInUse         0x0\n",
				      "FifoEmpty         0x", "RxReschedCnt      0\n",
				      "Expedite pkts     0\n", "Low pkts          0\n",
				      "Scheduler hog     0\n" };
	size_t at = 0;
	for (const char *l : lines) {
		size_t p = rx.find(l, at);
		EXPECT_NE(p, std::string::npos) << l << "\n" << rx;
		if (p != std::string::npos)
			at = p;
	}
	EXPECT_EQ(sim::cat(f("asic1/rx_asic1_stat")), "This asic does not do Rx\n");
	EXPECT_EQ(sim::cat(f("asic1/rx_3")), "This asic does not do Rx\n");
	std::string tx = sim::cat(f("asic1/tx_asic1_stat"));
	EXPECT_NE(tx.find("TxPacketCount     0x77\n"), std::string::npos) << tx;
	EXPECT_NE(tx.find("---- Interrupts ----\n"), std::string::npos);
	EXPECT_NE(tx.find("TxXferInterrupt   0x55\n"), std::string::npos);
	std::string d = sim::cat(f("asic0/rx_5"));
	EXPECT_NE(d.find("RxDescStart 0x"), std::string::npos) << d;
	EXPECT_NE(d.find("reg 0x71014\n"), std::string::npos) << d;
	EXPECT_NE(d.find("AsReg start 0x71014 end 0x71214 read 0x71414 write 0x71614\n"),
		  std::string::npos)
		<< d;
	std::string t = sim::cat(f("asic1/tx_2"));
	EXPECT_NE(t.find("AsReg start 0x61008 end 0x61208 read 0x61408 write 0x61608 sw_copy"),
		  std::string::npos)
		<< t;
	flag("vpkt_trace") = 1;
	sim::log_clear();
	sim::cat(f("asic1/tx_2"));
	EXPECT_TRUE(sim::log_contains("VPKT: show asic1 file tx_2 type tx qid 2"));
	flag("vpkt_trace") = 0;
}

/* The stat stores write the ASIC's counter registers (and TxPacketStatus)
 * of the ASIC their name gives, nothing else. */
TEST_F(SysTest, StatStoresWriteTheirAsicsRegisters)
{
	up();
	pkt1->set_reg(VPKT_TX_PKT_STATUS, 0x30);
	EXPECT_EQ(put("asic0/rx_asic0_stat", "x"), 1);
	EXPECT_EQ(writes(*asic), (std::vector<u32>{ 0x70314, 0x70304 }));
	EXPECT_TRUE(writes(*asic1).empty());
	asic->clear_accesses();
	EXPECT_EQ(put("asic1/tx_asic1_stat", "go"), 2);
	EXPECT_EQ(writes(*asic1), (std::vector<u32>{ 0x60314, 0x60304, 0x60104, 0x60104 }));
	std::vector<u32> vals;
	for (auto &x : asic1->accesses())
		if (x.write && x.off == 0x60104)
			vals.push_back(x.value);
	EXPECT_EQ(vals, (std::vector<u32>{ 0x30, 0xF0F }));
	EXPECT_TRUE(writes(*asic).empty());
}

/* The clear files: one queue, all, out of range with error tracing. */
TEST_F(SysTest, ClearFilesTakeOneQueueOrAll)
{
	up();
	auto fill = [&] {
		for (int q = 0; q < 32; q++)
			va(0)->rx_pkt_count[q] = va(0)->rx_missing_sop[q] = 1;
		for (int t = 0; t < 4; t++)
			va(1)->tx_pkt_count[t] = va(1)->tx_err_count[t] = va(1)->tx_ring_full[t] = 1;
	};
	fill();
	*var<u32>("pakvo", "resched_rx_cnt") = 5;
	EXPECT_EQ(put("asic0/clear_rx_asic0_stat", "0"), 1);
	EXPECT_EQ(va(0)->rx_pkt_count[0], 0u);
	EXPECT_EQ(va(0)->rx_missing_sop[0], 0u);
	EXPECT_EQ(va(0)->rx_pkt_count[1], 1u);
	EXPECT_EQ(*var<u32>("pakvo", "resched_rx_cnt"), 0u);
	put("asic0/clear_rx_asic0_stat", "31");
	EXPECT_EQ(va(0)->rx_pkt_count[31], 0u);
	EXPECT_EQ(va(0)->rx_pkt_count[30], 1u);
	put("asic0/clear_rx_asic0_stat", "32");
	for (int q = 0; q < 32; q++)
		EXPECT_EQ(va(0)->rx_pkt_count[q], 0u) << q;
	fill();
	flag("vpkt_trace_err") = 1;
	sim::log_clear();
	EXPECT_EQ(put("asic0/clear_rx_asic0_stat", "33"), 2);
	EXPECT_TRUE(sim::log_contains("VPKT: invalid queue number"));
	EXPECT_EQ(va(0)->rx_pkt_count[5], 1u);
	flag("vpkt_trace_err") = 0;
	put("asic1/clear_tx_asic1_stat", "2");
	EXPECT_EQ(va(1)->tx_pkt_count[2], 0u);
	EXPECT_EQ(va(1)->tx_err_count[2], 0u);
	EXPECT_EQ(va(1)->tx_ring_full[2], 1u);
	EXPECT_EQ(va(1)->tx_pkt_count[1], 1u);
	put("asic1/clear_tx_asic1_stat", "4");
	for (int t = 0; t < 4; t++)
		EXPECT_EQ(va(1)->tx_pkt_count[t], 0u);
	EXPECT_EQ(va(0)->tx_pkt_count[0], 0u);
	EXPECT_NE(sim::cat(f("asic1/clear_tx_asic1_stat")).find("Write number 4 to clear"),
		  std::string::npos);
}

/* Test transmit on queue 1 leaves on ASIC 0's wire; queue 4 takes no
 * buffer; with bmcast the id 2 is dropped by the transmit handler. Test
 * receive takes a waiting packet and gives it back. quorp's pools stay
 * balanced. */
TEST_F(SysTest, TestTransmitAndReceive)
{
	up();
	u32 out = buffers_out();
	u8 hdr[48];
	Pkt::rx_header(hdr, 100);
	// a completed packet on queue 5 as the tasklet would list it (the
	// interrupts are not started, so the receive thread does not take it)
	u32 first = pkt->rx_write_ptr(5);
	ASSERT_GT(pkt->rx_packet(5, hdr, std::vector<u8>(100, 0x42)), 0);
	auto push = fn<int (*)(u32, u32, u32, u32, u32, u32)>("vpkt_push_pktinfo_tofifo");
	ASSERT_EQ(push(1, 5, 0, (first - va()->rx_ring[5].start) / 64, first, first), 0);
	sim::log_clear();
	u32 frees = stats()->frees;
	flag("vpkt_trace") = flag("vpkt_trace_err") = 1;
	put("asic0/test_rx_asic0", "5");
	EXPECT_TRUE(sim::log_contains("VPKT: packet obtained from rx q 5"));
	EXPECT_GT(stats()->frees, frees);
	sim::log_clear();
	put("asic0/test_rx_asic0", "5");
	EXPECT_TRUE(sim::log_contains("VPKT: failed to rx a packet from asic id 0 qid 5"));
	put("asic0/test_rx_asic0", "32");
	EXPECT_TRUE(sim::log_contains("vpkt invalid qid for rx operation"));
	flag("vpkt_trace") = flag("vpkt_trace_err") = 0;
	EXPECT_EQ(buffers_out(), out);

	ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
	sim::run_pending();
	pkt->clear_wire();
	EXPECT_EQ(put("asic0/test_tx_asic0", "1"), 1);
	sim::run_pending();
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(wire[0].queue, 1u);
	EXPECT_TRUE(pkt1->wire().empty());

	flag("vpkt_trace_err") = 1;
	sim::log_clear();
	u32 gets = stats()->gets;
	put("asic0/test_tx_asic0", "4");
	EXPECT_TRUE(sim::log_contains("VPKT: invalid queue number"));
	EXPECT_EQ(stats()->gets, gets);
	put("vpkt_set_bmcast", "1");
	sim::log_clear();
	put("asic1/test_tx_asic1", "0");
	EXPECT_TRUE(sim::log_contains("Packet sent to wrong asic ID 2"));
	put("vpkt_set_bmcast", "0");

	flag("vpkt_trace") = flag("vpkt_trace_err") = 0;
	sim::run_pending();
	EXPECT_EQ(buffers_out(), out);
}

/* The two repairs of asic0: hang recovery only when the software position
 * is the one before the write position and the register differs; set
 * positions only on a descriptor of the ring. With ASIC 1 punting, both
 * refuse. */
TEST_F(SysTest, QueueRepairsOfAsic0)
{
	up();
	auto *r = &va(0)->rx_ring[3];
	u32 start = pkt->reg(VPKT_RX_DESC_START(3)), end = pkt->reg(VPKT_RX_DESC_END(3));
	ASSERT_GT(end, start + 4 * 64);
	// matching: sw_rd_ptr = write - 64, the register elsewhere
	pkt->set_reg(VPKT_RX_DESC_WRITE(3), start + 3 * 64);
	pkt->set_reg(VPKT_RX_DESC_READ(3), start);
	r->sw_rd_ptr = start + 2 * 64;
	put("asic0/vpkt_rx_asic_q_hang_recovery0", "3");
	EXPECT_EQ(pkt->reg(VPKT_RX_DESC_READ(3)), start + 2 * 64);
	// not matching: nothing written
	asic->clear_accesses();
	r->sw_rd_ptr = start + 64;
	pkt->set_reg(VPKT_RX_DESC_READ(3), start);
	put("asic0/vpkt_rx_asic_q_hang_recovery0", "3");
	EXPECT_TRUE(writes(*asic).empty());
	// the write position at the start: the one before is the ring's last
	pkt->set_reg(VPKT_RX_DESC_WRITE(3), start);
	r->sw_rd_ptr = r->end - 64;
	put("asic0/vpkt_rx_asic_q_hang_recovery0", "3");
	EXPECT_EQ(pkt->reg(VPKT_RX_DESC_READ(3)), r->end - 64);

	struct Pos {
		u32 a, b;
		bool taken;
	};
	const Pos pos[] = { { start + 64, start + 128, true },
			    { start, end, false },
			    { start + 65, start + 128, false },
			    { start + 64, start + 100, false },
			    { 10, 20, false },
			    { end - 64, end - 64, true } };
	for (const Pos &p : pos) {
		SCOPED_TRACE(testing::Message() << std::hex << p.a << " " << p.b);
		r->sw_rd_ptr = 0x1234;
		pkt->set_reg(VPKT_RX_DESC_READ(3), 0x5678);
		put("asic0/write_rx_asic_q_descriptor0",
		    "3 " + std::to_string(p.a) + " " + std::to_string(p.b));
		EXPECT_EQ(r->sw_rd_ptr, p.taken ? p.a : 0x1234u);
		EXPECT_EQ(pkt->reg(VPKT_RX_DESC_READ(3)), p.taken ? p.b : 0x5678u);
	}
	flag("vpkt_trace_err") = 1;
	sim::log_clear();
	put("asic0/vpkt_rx_asic_q_hang_recovery0", "32");
	EXPECT_TRUE(sim::log_contains("VPKT: invalid queue number"));
	flag("vpkt_trace_err") = 0;

	unload_pakvo();
	ASSERT_EQ(load_pakvo("asic_punting_packets=1"), 0);
	flag("vpkt_trace_err") = 1;
	asic->clear_accesses();
	sim::log_clear();
	put("asic0/vpkt_rx_asic_q_hang_recovery0", "3");
	put("asic0/write_rx_asic_q_descriptor0", "3 0 0");
	EXPECT_TRUE(sim::log_contains("VPKT: Wrong ASIC"));
	EXPECT_TRUE(writes(*asic).empty());
	EXPECT_EQ(sim::cat(f("asic0/rx_asic0_stat")), "This asic does not do Rx\n");
	flag("vpkt_trace_err") = 0;
}

/* The trace switch: its lines while tracing; an unparsable write fails. */
TEST_F(SysTest, TraceToggle)
{
	up();
	const std::string t = "/proc/sys/vpktdrv/vpkt_trace_enable";
	EXPECT_EQ(sim::write_file(t, "1"), 1);
	EXPECT_TRUE(sim::log_contains("VPKT: trace - value 1 vpkt_trace 1"));
	EXPECT_TRUE(sim::log_contains("VPKT: trace changed - value 1"));
	sim::log_clear();
	EXPECT_EQ(sim::write_file(t, "1"), 1);
	EXPECT_TRUE(sim::log_contains("VPKT: trace no change - value 1"));
	EXPECT_LT(sim::write_file(t, "on"), 0);
	EXPECT_EQ(flag("vpkt_trace"), 1);
	EXPECT_EQ(sim::write_file(t, "0"), 1);
	EXPECT_EQ(flag("vpkt_trace"), 0);
	sim::log_clear();
	EXPECT_EQ(sim::cat(t), "0\n");
	EXPECT_FALSE(sim::log_contains("VPKT: trace"));
}

} // namespace
