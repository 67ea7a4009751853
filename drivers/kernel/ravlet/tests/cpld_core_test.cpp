// ravlet core: ioctl entry checks, registry, event queue and its ioctls,
// version, panic and reboot action.
#include "ravlet_fixture.h"

#include <linux/notifier.h>
#include <linux/completion.h>

#include <atomic>
#include <memory>

using namespace ravlet_test;

namespace {

class CoreTest : public LoadedTest {
protected:
	void SetUp() override
	{
		// The base class goes first and the log is cleared after it, so that messages from loading
		// the module don't count in tests that expect an exact number of records.
		LoadedTest::SetUp();
		sim::log_clear();
	}
};

/* ---- entry checks ---- */

struct EntryCase {
	const char *what;
	// Some rows reuse one command, such as 0x40047AD8 (number 216), and vary only the caller, the
	// argument or the context, so the changed condition alone explains the result.
	unsigned int cmd;
	bool privileged;
	int arg;          /* 0 a good 4 KiB buffer, 1 straddles the user limit, 2 a value */
	int ctx;          /* 0 context with device, 1 no context, 2 context without device */
	long expect;
	const char *message; /* logged at the gate; nullptr: none expected */
};

// Rows follow the order of the gates: type, number, privilege, user address, context, device,
// lookup. The first two are unprivileged and still expect -ENOTTY, which proves that type and
// number are judged before privilege. The last row misses the registry with number 250, and as the
// dispatcher compares whole values, 0x20007AFA isn't its 0x40047AFA either.
const EntryCase kEntryCases[] = {
	{ "type y before privilege", 0x40047902u, false, 0, 0, -ENOTTY,
	  "invalid ioctl type: type=121 number=2" },
	{ "number 108 before privilege", 0x40047A6Cu, false, 0, 0, -ENOTTY,
	  "invalid ioctl number: type=122 number=108" },
	{ "unprivileged, valid number", 0x40047AD8u, false, 0, 0, -EPERM,
	  "cpld ioctl invalid permission" },
	{ "driver writes past the user limit", 0x40047AD8u, true, 1, 0, -EFAULT,
	  "address not writeable" },
	{ "driver reads past the user limit", 0x80047AB4u, true, 1, 0, -EFAULT,
	  "address not readable" },
	{ "no data: the argument is a value", 0x20007AD9u, true, 2, 1, -ENODEV,
	  "invalid context" },
	{ "no context", 0x40047AD8u, true, 0, 1, -ENODEV, "invalid context" },
	{ "context without device", 0x40047AD8u, true, 0, 2, -ENODEV, "invalid device" },
	{ "registry hit", 0x40047AD8u, true, 0, 0, 0, nullptr },
	{ "registry miss", 0x20007AFAu, true, 2, 0, -ENOTTY,
	  "ioctl not implemented: type=122 number=250" },
};

TEST_F(CoreTest, EntryChecksInOrderWithCodesAndMessages)
{
	uint32_t buf = sim::user_map(4096);
	ASSERT_NE(buf, 0u);
	/* notices are logged from level 1 */
	*var<int>("kqx_drv_log_level") = 1;
	for (const EntryCase &c : kEntryCases) {
		SCOPED_TRACE(c.what);
		sim::log_clear();
		// The first flag gives the file a context, the second gives that context a device.
		FakeCpldFile f(c.ctx != 1, c.ctx != 2);
		// Starting at USER_TOP - 2, a 4-byte transfer begins below the limit and ends beyond it,
		// so a check of the start address alone would let it pass.
		unsigned long arg = c.arg == 0 ? buf : c.arg == 1 ? sim::USER_TOP - 2 : 0x5;
		if (c.privileged) {
			EXPECT_EQ(ioctl(&f.file, c.cmd, arg), c.expect);
		} else {
			// The identity lasts as long as this object, so the call has to stay inside the same
			// block.
			sim::ActAs as(sim::process_create("daemon", false));
			EXPECT_EQ(ioctl(&f.file, c.cmd, arg), c.expect);
		}
		// A row without a message demands an empty log: a successful command must stay silent even
		// at level 1.
		if (c.message)
			EXPECT_TRUE(sim::log_contains(c.message)) << sim::dmesg();
		else
			EXPECT_EQ(sim::log_records().size(), 0u) << sim::dmesg();
	}
}

TEST_F(CoreTest, ErrorsLoggedWithFunctionAndLineAndSilencedBelowZero)
{
	FakeCpldFile f;
	ioctl(&f.file, 0x40047902u, 0);
	auto recs = sim::log_records();
	ASSERT_EQ(recs.size(), 1u);
	// Level 3 is the kernel's KERN_ERR.
	EXPECT_EQ(recs[0].level, 3);
	// Searching backwards from position 0 can match only at the start, so this is a prefix test.
	// The line number itself is left out, which lets the driver's source move without breaking the
	// test.
	EXPECT_EQ(recs[0].text.rfind("cpld_ioctl (line ", 0), 0u) << recs[0].text;

	*var<int>("kqx_drv_log_level") = -1;
	sim::log_clear();
	// Silencing the log must not change the return code.
	EXPECT_EQ(ioctl(&f.file, 0x40047902u, 0), -ENOTTY);
	EXPECT_EQ(sim::log_records().size(), 0u);
}

TEST_F(CoreTest, MissTracedAtLevelTwoOnly)
{
	FakeCpldFile f;
	*var<int>("kqx_drv_log_level") = 0;
	// At level 0 a miss leaves only its return code. The notice needs level 1, and the trace,
	// checked below together with the notice, needs level 2.
	EXPECT_EQ(ioctl(&f.file, 0x20007AFAu, 0), -ENOTTY);
	EXPECT_FALSE(sim::log_contains("ioctl not implemented"));
	*var<int>("kqx_drv_log_level") = 2;
	EXPECT_EQ(ioctl(&f.file, 0x20007AFAu, 0), -ENOTTY);
	EXPECT_TRUE(sim::log_contains("cpld_ioctl: ioctl not found in subscribed list: type=122 number=250"));
	EXPECT_TRUE(sim::log_contains("ioctl not implemented: type=122 number=250"));
}

/* ---- registry ---- */

unsigned long g_seen_arg;
int g_calls;
// Returns 7 where handler_b returns 9, and neither is 0, which is what a lookup without a handler
// returns. The result therefore tells which one ran.
int handler_a(unsigned long arg)
{
	g_seen_arg = arg;
	g_calls++;
	return 7;
}
int handler_b(unsigned long) { return 9; }

TEST_F(CoreTest, RegistryKeyedByLowByteOnly)
{
	auto add = fn<AddFn>("cpld_core_add_ioctl");
	auto del = fn<RemoveFn>("cpld_core_remove_ioctl");
	auto process = fn<int (*)(unsigned int, unsigned long, int *)>("cpld_core_process_ioctl");
	uint32_t buf = sim::user_map(4096);
	FakeCpldFile f;
	g_calls = 0;

	/* a 4-byte write handler at 180 also answers the 21-byte read 0x40157AB4 */
	EXPECT_EQ(add(0x80047AB4u, handler_a), 0);
	// The low byte of both commands is 0xB4 = 180, so the slot filled for a write answers a read
	// of size 0x15 = 21.
	EXPECT_EQ(ioctl(&f.file, 0x40157AB4u, buf), 7);
	EXPECT_EQ(g_seen_arg, buf);
	/* direction, size and type play no part in the lookup itself */
	int found = -1;
	// Calling the lookup directly skips the entry's gates, which would refuse type 0xFF, and
	// passes the argument 3 on unchanged.
	EXPECT_EQ(process(0x0000FFB4u, 3, &found), 7);
	EXPECT_EQ(found, 1);
	EXPECT_EQ(g_seen_arg, 3u);

	/* a second add replaces the first and says so */
	sim::log_clear();
	EXPECT_EQ(add(0x20007AB4u, handler_b), 0);
	EXPECT_TRUE(sim::log_contains("cpld_core_add_ioctl: func ")) << sim::dmesg();
	// 536902324 is 0x20007AB4 in decimal: the log names the command being added, not the one it
	// displaces.
	EXPECT_TRUE(sim::log_contains(" overwrited cmd 536902324")) << sim::dmesg();
	EXPECT_EQ(process(0xB4u, 0, &found), 9);

	EXPECT_EQ(del(0x123456B4u), 0);
	// The return value is 0 here as it would be for a handler that succeeded, so callers must look
	// at found. It still holds 1 from the call above, which proves that a miss writes 0 to it.
	EXPECT_EQ(process(0xB4u, 0, &found), 0);
	EXPECT_EQ(found, 0);
	EXPECT_EQ(ioctl(&f.file, 0x40157AB4u, buf), -ENOTTY);
	// Only the two calls before the replacement reached handler_a.
	EXPECT_EQ(g_calls, 2);
}

/* A handler that stays inside until the test opens its gate. */
struct completion g_gate;
// Entries so far, handlers inside right now, and the highest number ever inside together.
std::atomic<int> g_entered, g_inside, g_most_inside;
int gated_handler(unsigned long)
{
	g_entered++;
	// The increment returns this thread's own count in one atomic step; a separate load could miss
	// an overlap.
	int now = ++g_inside;
	int most = g_most_inside.load();
	// A failed exchange reloads most with the current peak, so the loop ends once the peak is at
	// least now, whoever stored it.
	while (now > most && !g_most_inside.compare_exchange_weak(most, now)) {
	}
	// Each complete() lets one waiter through, so two callers need two of them.
	wait_for_completion(&g_gate);
	g_inside--;
	return 5;
}

TEST_F(CoreTest, IoctlsOfTwoProcessesRunOneAtATime)
{
	auto add = fn<AddFn>("cpld_core_add_ioctl");
	auto del = fn<RemoveFn>("cpld_core_remove_ioctl");
	ASSERT_EQ(add(0x20007AB4u, gated_handler), 0);
	// The gate and the counters must be ready before the threads start, as the handler uses them
	// at once.
	init_completion(&g_gate);
	g_entered = g_inside = g_most_inside = 0;
	long result[2] = { 0, 0 };
	{
		std::vector<std::unique_ptr<sim::ProcessThread>> procs;
		for (int i = 0; i < 2; i++)
			procs.emplace_back(new sim::ProcessThread(
				sim::process_create("daemon" + std::to_string(i)), [this, i, &result] {
					// Each process has its own file, so the one-at-a-time rule has to hold across
					// files and not just within one.
					FakeCpldFile f;
					result[i] = ioctl(&f.file, 0x20007AB4u, 0);
				}));
		// one is inside the handler, the other waits at the entry
		sim::settle();
		EXPECT_EQ(g_entered.load(), 1);
		// Frees the first caller only. The second can then enter, which raises g_entered to 2, and
		// it blocks until the next complete().
		complete(&g_gate);
		sim::settle();
		EXPECT_EQ(g_entered.load(), 2);
		complete(&g_gate);
		for (auto &p : procs)
			p->join();
	}
	EXPECT_EQ(g_most_inside.load(), 1);
	EXPECT_EQ(result[0], 5);
	EXPECT_EQ(result[1], 5);
	// Takes the blocking handler out of slot 180, where a later command with that number would
	// wait on the gate.
	EXPECT_EQ(del(0xB4u), 0);
}

TEST_F(CoreTest, RegistryHoldsTheEventCommandsAfterLoad)
{
	auto process = fn<int (*)(unsigned int, unsigned long, int *)>("cpld_core_process_ioctl");
	int found = 0;
	uint32_t buf = sim::user_map(4096);
	process(CPLD_IOCGRPIRQSTATUS, buf, &found);
	EXPECT_EQ(found, 1);
	process(CPLD_IOCGRPTOLVINTERRUPTSTATUS, buf, &found);
	EXPECT_EQ(found, 1);
	/* the version is the dispatcher's, not a registry command */
	process(CPLD_IOCGVERSION, buf, &found);
	EXPECT_EQ(found, 0);
}

/* ---- event queue ---- */

std::vector<uint8_t> irq_status(IoctlFn ioctl, uint32_t buf)
{
	// Reading is not passive: the command marks the head of the queue consumed. Several tests call
	// this helper just for that and ignore the bytes. The file is a new one each time, so the
	// consumed mark belongs to the queue and not to a file.
	FakeCpldFile f;
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCGRPIRQSTATUS, buf), 0);
	return sim::user_bytes(buf, 4);
}

TEST_F(CoreTest, EventProtocolFromHardIrqToTheStatusOfTheConsumedHead)
{
	auto poll = fn<PollFn>("cpld_poll");
	auto cur = fn<CurrentFn>("cpld_core_interrupt_current");
	auto deq = fn<DequeueFn>("cpld_core_interrupt_dequeue");
	uint32_t buf = sim::user_map(4096);
	FakeCpldFile f;

	/* empty: four zero bytes, not readable */
	EXPECT_EQ(poll(&f.file, nullptr), 0u);
	EXPECT_EQ(irq_status(ioctl, buf), (std::vector<uint8_t>{ 0, 0, 0, 0 }));

	/* a chassis cause raises the MSI; its handler queues in hard-irq context */
	fpga->set_reg(0x1648, 0);
	EXPECT_EQ(fpga->raise_chassis(0x4), 1);
	EXPECT_EQ(poll(&f.file, nullptr), (unsigned)(POLLIN | POLLRDNORM));
	EXPECT_EQ(irq_status(ioctl, buf), (std::vector<uint8_t>{ 0, 1, 0, 0 }));
	ASSERT_NE(cur(), nullptr);
	// Consumed means reported to user space, not removed. The entry stays at the head until it is
	// dequeued, so the status command can be repeated.
	EXPECT_EQ(cur()->consumed, 1u);
	EXPECT_EQ(cur()->status, 0x4u);
	/* 216 again before a clear reports the same head */
	EXPECT_EQ(irq_status(ioctl, buf), (std::vector<uint8_t>{ 0, 1, 0, 0 }));
	EXPECT_EQ(queue().size(), 1u);

	// Only this removes the event; poll and the status command go back to empty afterwards.
	deq(cur());
	EXPECT_EQ(poll(&f.file, nullptr), 0u);
	EXPECT_EQ(irq_status(ioctl, buf), (std::vector<uint8_t>{ 0, 0, 0, 0 }));
}

TEST_F(CoreTest, TolvStatusFromTheStoredWordOfAConsumedTolvHead)
{
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	uint32_t buf = sim::user_map(4096);
	FakeCpldFile f;
	// Bits 8 to 11 hold the link state: 0x5315353D has 0x35 in that byte, so the state is 5.
	const uint32_t stored = 0x5315353Du; /* causes 0,2-5,30; link 5; states */

	enq(CPLD_EVENT_TOLV, stored, 0);
	fpga->set_reg(0x3C, 0x00000000);
	/* not consumed yet: the register is read */
	ASSERT_EQ(ioctl(&f.file, CPLD_IOCGRPTOLVINTERRUPTSTATUS, buf), 0);
	EXPECT_EQ(sim::user_bytes(buf, 17)[0], 0);
	// The bytes come back unsigned, so the table's -1 arrives as 0xFF and needs the cast.
	EXPECT_EQ((int8_t)sim::user_bytes(buf, 17)[5], -1); /* link state 0 */

	// From here on the answer must come from the stored word. The register still reads 0, so the
	// ones expected below can't come from it.
	irq_status(ioctl, buf);
	ASSERT_EQ(ioctl(&f.file, CPLD_IOCGRPTOLVINTERRUPTSTATUS, buf), 0);
	// Bytes 5 to 7 are the table row of the link state: state 5 gives 1, 0, 1.
	std::vector<uint8_t> want = { 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 3, 0, 1, 1, 0 };
	EXPECT_EQ(sim::user_bytes(buf, 17), want);

	/* a consumed head of another kind does not answer for the register */
	drain();
	// All bits are set in this stored word, so byte 0 would read 1 if the card event were wrongly
	// used instead of the register.
	enq(CPLD_EVENT_CARD, 0xFFFFFFFF, 0);
	irq_status(ioctl, buf);
	fpga->set_reg(0x3C, 0x00000A00); /* link state 10 */
	ASSERT_EQ(ioctl(&f.file, CPLD_IOCGRPTOLVINTERRUPTSTATUS, buf), 0);
	auto got = sim::user_bytes(buf, 17);
	EXPECT_EQ(got[0], 0);
	EXPECT_EQ(std::vector<uint8_t>(got.begin() + 5, got.begin() + 8),
		  (std::vector<uint8_t>{ 0, 1, 0 }));
}

TEST_F(CoreTest, TolvStatusOnlyOnARouteProcessor)
{
	uint32_t buf = sim::user_map(4096);
	FakeCpldFile f;
	// The fixture's board type 16 is accepted by the tests above; 32 must be refused with -EINVAL.
	zovp_gbdtype = 32;
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCGRPTOLVINTERRUPTSTATUS, buf), -EINVAL);
}

TEST_F(CoreTest, LinkStateTable)
{
	// The symbol is fetched as a plain s8 pointer and viewed as rows of three.
	const s8 (*tbl)[3] = (const s8 (*)[3])var<s8>("link_state_tbl");
	// rows[i] belongs to vals[i]. The listed states are those whose bits 1 and 2 differ, and their
	// values are bits 2, 3 and 0 of the state: 10 = 1010b gives 0, 1, 0 and 13 = 1101b gives 1, 1,
	// 1.
	const int rows[8] = { 2, 3, 4, 5, 10, 11, 12, 13 };
	const s8 vals[8][3] = { { 0, 0, 0 }, { 0, 0, 1 }, { 1, 0, 0 }, { 1, 0, 1 },
				{ 0, 1, 0 }, { 0, 1, 1 }, { 1, 1, 0 }, { 1, 1, 1 } };
	// Covers all 16 values of the four-bit field; the eight states not listed must hold -1 in each
	// column.
	for (int r = 0; r < 16; r++) {
		int k = -1;
		for (int i = 0; i < 8; i++)
			if (rows[i] == r)
				k = i;
		for (int j = 0; j < 3; j++)
			EXPECT_EQ(tbl[r][j], k < 0 ? -1 : vals[k][j]) << "row " << r;
	}
}

TEST_F(CoreTest, CopyFailureOf216StillMarksTheHeadConsumed)
{
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	auto cur = fn<CurrentFn>("cpld_core_interrupt_current");
	auto h216 = fn<HandlerFn>("cpld_ioctl_rp_irq_status");
	enq(CPLD_EVENT_LOCAL, 0x10, 0);
	// The handler is called directly because the entry would reject this address before reaching
	// it. The head is marked even though the copy fails, so a caller can't rely on -EFAULT leaving
	// the event unconsumed.
	EXPECT_EQ(h216(sim::USER_TOP - 2), -EFAULT);
	EXPECT_EQ(cur()->consumed, 1u);
}

TEST_F(CoreTest, DropOnlyWhenTheCacheAndTheReserveAreBothOut)
{
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	/* the cache itself serves beyond the reserve */
	for (int i = 0; i < 40; i++)
		enq(CPLD_EVENT_LOCAL, (u32)i, 0);
	EXPECT_EQ(queue().size(), 40u);
	drain();

	sim::fail_alloc_cache("cpld");
	// With the cache failing, only the reserve is left, and the last three events find no entry.
	for (int i = 0; i < CPLD_INTERRUPT_RESERVE + 3; i++)
		enq(CPLD_EVENT_CARD, (u32)i, 0);
	auto q = queue();
	ASSERT_EQ(q.size(), (size_t)CPLD_INTERRUPT_RESERVE);
	// The oldest events survive and the newest are dropped: statuses run from 0 to the reserve
	// size minus 1.
	EXPECT_EQ(q.front(), std::make_pair(3u, 0u));
	EXPECT_EQ(q.back(), std::make_pair(3u, (u32)CPLD_INTERRUPT_RESERVE - 1));
	// The failure would otherwise stay in force for later allocations.
	sim::fail_alloc_clear();
	drain();
}

TEST_F(CoreTest, EventTracesAtLevelTwo)
{
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	*var<int>("kqx_drv_log_level") = 2;
	enq(CPLD_EVENT_CHASSIS, 0xAB, 0);
	uint32_t buf = sim::user_map(4096);
	irq_status(ioctl, buf);
	drain();
	// The event kind in decimal, then the status as eight hex digits.
	EXPECT_TRUE(sim::log_contains(" 2 000000AB")) << sim::dmesg();
	EXPECT_TRUE(sim::log_contains("cpld_core_interrupt_enqueue: cpld e: "));
	EXPECT_TRUE(sim::log_contains("cpld_ioctl_rp_irq_status: cpld q: "));
	EXPECT_TRUE(sim::log_contains("cpld_core_interrupt_dequeue: cpld d: "));
}

/* ---- version ---- */

TEST_F(CoreTest, VersionBytesAreBcdConverted)
{
	auto ver = fn<HandlerFn>("cpld_core_ioctl_get_version");
	uint32_t buf = sim::user_map(4096);
	fpga->set_reg(0x0, 0x12345678);
	ASSERT_EQ(ver(buf), 0);
	auto b = sim::user_bytes(buf, sizeof(struct cpld_version));
	struct cpld_version v;
	memcpy(&v, b.data(), sizeof(v));
	// Bytes are taken from the low end. 0x56, 0x34 and 0x12 are read as decimal digits, giving 56,
	// 34 and 12, but the lowest keeps its binary value: 0x78 is 120, not 78.
	EXPECT_EQ(std::vector<int>(v.version, v.version + 4), (std::vector<int>{ 120, 56, 34, 12 }));
	EXPECT_EQ(v.board_class, 1u);
	EXPECT_EQ(v.model, 0u);
	EXPECT_EQ(v.rp_platform, 37u); /* subtype 30 */
	EXPECT_EQ(v.flag, 0);
	// The record is copied to user space whole, so its size is part of the interface.
	EXPECT_EQ(sizeof(struct cpld_version), 20u);
}

TEST_F(CoreTest, VersionClassAndModelTables)
{
	auto ver = fn<HandlerFn>("cpld_core_ioctl_get_version");
	uint32_t buf = sim::user_map(4096);
	// The class is the board group divided by 16 for 16, 32, 48 and 80, yet 99 gives 0 rather than
	// 6. The last row also shows that subtype 30, which yields platform 37 in the test above,
	// yields 0 in an unknown group.
	struct Case {
		u32 gbd, bd, sub, cls, model, rp, flag;
	} cases[] = {
		{ 16, 16, 257, 1, 0, 20, 0 },  { 16, 16, 12, 1, 0, 0, 0 },
		{ 32, 64, 11, 2, 45, 0, 1 },   { 32, 32, 5, 2, 0, 0, 0 },
		{ 48, 48, 8, 3, 8, 0, 0 },     { 48, 48, 7, 3, 0, 0, 0 },
		{ 80, 80, 1, 5, 0, 0, 0 },     { 99, 99, 30, 0, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		zovp_gbdtype = c.gbd;
		zovp_bdtype = c.bd;
		zovp_subtype = c.sub;
		ASSERT_EQ(ver(buf), 0);
		struct cpld_version v;
		auto b = sim::user_bytes(buf, sizeof(v));
		memcpy(&v, b.data(), sizeof(v));
		EXPECT_EQ(v.board_class, c.cls) << c.gbd << "/" << c.sub;
		EXPECT_EQ(v.model, c.model) << c.gbd << "/" << c.sub;
		EXPECT_EQ(v.rp_platform, c.rp) << c.gbd << "/" << c.sub;
		EXPECT_EQ(v.flag, c.flag) << c.gbd << "/" << c.sub;
	}
	EXPECT_EQ(ver(sim::USER_TOP - 2), -EFAULT);
}

/* ---- panic and reboot ---- */

TEST_F(CoreTest, PanicAndRebootMarkNonParticipatingAndDropReady)
{
	for (int chain = 0; chain < 2; chain++) {
		SCOPED_TRACE(chain ? "reboot" : "panic");
		fpga->set_reg(0x3C, 0x00000500);
		fpga->set_reg(0x10, 0x000000FF);
		// Drops the two preset writes, so the count below covers only the notifier's own.
		fpga->clear_writes();
		if (chain)
			blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
		else
			atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
		// Sets bits 24 and 25 and keeps the rest: 0x00000500 becomes 0x03000500. In register 0x10
		// only bit 0 is cleared, so 0xFF becomes 0xFE.
		EXPECT_EQ(fpga->reg(0x3C), 0x03000500u);
		EXPECT_EQ(fpga->reg(0x10), 0x000000FEu);
		EXPECT_EQ(fpga->writes().size(), 2u);
	}
}

TEST_F(CoreTest, PanicBypassKeepsReady)
{
	*var<u32>("bypass_reboot_notification") = CPLD_BYPASS_REBOOT_NOTIFICATION;
	fpga->set_reg(0x10, 0x00000001);
	atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
	// The bypass covers only the ready bit; the two bits in 0x3C are set all the same.
	EXPECT_EQ(fpga->reg(0x3C) & 0x03000000u, 0x03000000u);
	EXPECT_EQ(fpga->reg(0x10), 0x00000001u);
	EXPECT_TRUE(sim::log_contains("==PANIC/REBOOT ACTIONS BYPASSED AT USER REQUEST=="));
	/* any other value is not the bypass */
	*var<u32>("bypass_reboot_notification") = CPLD_BYPASS_REBOOT_NOTIFICATION ^ 1;
	atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
	EXPECT_EQ(fpga->reg(0x10), 0x00000000u);
}

TEST_F(CoreTest, RealPanicRunsTheAction)
{
	fpga->set_reg(0x10, 0x00000001);
	// Goes through panic() itself, to show that the kernel's own path reaches the notifier and not
	// just a direct call of the chain.
	EXPECT_TRUE(sim::catch_panic([] { panic("test"); }));
	EXPECT_EQ(fpga->reg(0x10), 0u);
	EXPECT_EQ(fpga->reg(0x3C) & 0x03000000u, 0x03000000u);
}

TEST_F(CoreTest, NotifiersGoneAfterUnload)
{
	// A notifier left registered would make the chain call into a module that is gone.
	unload();
	fpga->set_reg(0x10, 0x00000001);
	atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
	EXPECT_EQ(fpga->reg(0x10), 1u);
}

/* ---- without an FPGA ---- */

class NoFpgaTest : public RavletTest {};

TEST_F(NoFpgaTest, ModuleLoadsAndRegisterIoctlsAnswerNoDevice)
{
	// Taken before the load, so everything the module allocates counts in the comparison at the
	// end.
	sim::MemSnapshot before = sim::mem_snapshot();
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(*var<u8 *>("cpld_iomem"), nullptr);
	auto ioctl = fn<IoctlFn>("unlocked_cpld_ioctl");
	auto ver = fn<HandlerFn>("cpld_core_ioctl_get_version");
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	uint32_t buf = sim::user_map(4096);
	FakeCpldFile f;

	// No event has been consumed, so the command needs the register and fails. Once a TOLV head is
	// consumed, the same command succeeds below from the stored word 0x1.
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCGRPTOLVINTERRUPTSTATUS, buf), -ENODEV);
	EXPECT_EQ(ver(buf), -ENODEV);
	/* no register: 216, and 202 answered from a consumed TOLV head */
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCGRPIRQSTATUS, buf), 0);
	enq(CPLD_EVENT_TOLV, 0x1, 0);
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCGRPIRQSTATUS, buf), 0);
	EXPECT_EQ(sim::user_bytes(buf, 4), (std::vector<uint8_t>{ 0, 0, 0, 1 }));
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCGRPTOLVINTERRUPTSTATUS, buf), 0);
	EXPECT_EQ(sim::user_bytes(buf, 1)[0], 1);
	/* the panic path skips the registers */
	atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
	// Empties the queue before the unload and the leak check.
	drain();
	/* the hand-off block made at load goes with the module */
	EXPECT_NE(*var<u8 *>("fpga_iomemblk"), nullptr);
	unload();
	EXPECT_EQ(sim::mem_describe(sim::mem_leaks_since(before)), "");
}

TEST_F(NoFpgaTest, FailedDriverRegistrationUndoesTheFpgaStart)
{
	sim::MemSnapshot before = sim::mem_snapshot();
	// -ENOMEM is the -12 in the message checked below.
	sim::pci_fail_next_register(-ENOMEM);
	ASSERT_EQ(load(), 0) << "the module loads without its FPGA part";
	EXPECT_TRUE(sim::log_contains("FPGA_PCIE: pci_register_driver failed -12"));
	// The block and both device number ranges were set up before the registration failed, so all
	// three have to be back at their initial values.
	EXPECT_EQ(*var<u8 *>("fpga_iomemblk"), nullptr);
	EXPECT_EQ(*var<int>("fpga_pcie_chrdev_allocated"), 0);
	EXPECT_EQ(*var<int>("fpga_iomem_chrdev_allocated"), 0);
	/* a device plugged now finds no driver */
	plug(opts());
	EXPECT_EQ(sim::pci_state(fpga->pdev()).driver, nullptr);
	unload();
	// The board was plugged in after the snapshot, so it has to go before the memory is compared.
	fpga.reset();
	EXPECT_EQ(sim::mem_describe(sim::mem_leaks_since(before)), "");
}

} // namespace
