// kelbe_pci: the interrupt-callback registry and the MSI dispatch.
#include "kelbe_fixture.h"

#include <atomic>
#include <thread>

using namespace kelbe_test;

namespace {

// Checks how the module keeps interrupt callbacks and how one MSI is handed to them. The recording
// callbacks append to the shared list g_calls, which must be cleared before each measurement,
// while the simulated ASIC logs the register accesses that the dispatch makes. The tests preset
// cause and mask, raise an MSI and compare both records. Later tests cover reopening a masked
// cause, interrupts with a wrong number or cookie, the cached register mapping, and removing a
// callback while it runs on another thread.
struct Call {
	int asic;
	u32 status;
	unsigned bit;
	bool operator==(const Call &o) const
	{
		return asic == o.asic && status == o.status && bit == o.bit;
	}
};
std::vector<Call> g_calls;

// A callback receives only the ASIC and the status, not the bit it was registered for, so the bit
// is built into each instance.
template <unsigned B> void record(int asic, u32 status) { g_calls.push_back({ asic, status, B }); }

using Handler = void (*)(int, u32);
// Turns a runtime bit number into one of the 28 instances. Bits from 28 up still get a valid
// handler, so when the registry refuses them the reason is the bit and not a null pointer.
Handler handler_of(unsigned bit)
{
	static const Handler table[] = {
		record<0>,  record<1>,  record<2>,  record<3>,  record<4>,  record<5>,  record<6>,
		record<7>,  record<8>,  record<9>,  record<10>, record<11>, record<12>, record<13>,
		record<14>, record<15>, record<16>, record<17>, record<18>, record<19>, record<20>,
		record<21>, record<22>, record<23>, record<24>, record<25>, record<26>, record<27>,
	};
	return bit < 28 ? table[bit] : record<0>;
}

class IntrTest : public KelbeTest {
protected:
	void SetUp() override
	{
		KelbeTest::SetUp();
		g_calls.clear();
	}
	// The descriptor lives on this stack frame and is gone on return, so the registry must copy
	// handler and bit and must not keep the pointer.
	int reg(unsigned bit, Handler h = nullptr)
	{
		struct kelbe_int_cb cb = {};
		cb.handler = h ? h : handler_of(bit);
		cb.bit = bit;
		cb.mask = 0xDEAD;           /* the registry fills its own */
		cb.next = &cb;              /* and never links the caller's */
		return register_cb(&cb);
	}
	std::vector<unsigned> listed()
	{
		std::vector<unsigned> bits;
		struct kelbe_int_cb *p = *var<struct kelbe_int_cb *>("kelbe_interrupts");
		// The limit of 64 steps ends the walk if the list has become a cycle; the test then fails
		// on the comparison instead of hanging.
		for (int n = 0; p && n < 64; p = p->next, n++)
			bits.push_back(p->bit);
		return bits;
	}
	/* one MSI with the cause and mask registers preset */
	int msi(Asic *a, uint32_t cause, uint32_t mask)
	{
		a->set_reg(Asic::kIntStatus, cause);
		a->set_reg(Asic::kIntMask, mask);
		// Drops the accesses made so far, so that the log starts with the dispatch's own first
		// read.
		a->clear_accesses();
		return sim::pci_raise_msi(a->pdev());
	}
	static std::vector<uint32_t> values(const std::vector<Asic::Access> &v)
	{
		std::vector<uint32_t> out;
		for (const auto &x : v)
			out.push_back(x.value);
		return out;
	}
};

TEST_F(IntrTest, RegistryKeepsItsOwnCopiesAndRefusesBit28)
{
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(reg(28), 0);
	EXPECT_EQ(reg(40), 0);
	/* the module's own Ebbel callback */
	EXPECT_EQ(listed(), (std::vector<unsigned>{ 22 }));
	// Bit 3 is valid here, so the refusal is due to the missing handler alone.
	struct kelbe_int_cb no_handler = { nullptr, 3, 0, nullptr };
	EXPECT_EQ(register_cb(&no_handler), 0);
	EXPECT_EQ(register_cb(nullptr), 0);

	EXPECT_EQ(reg(22), 1);
	EXPECT_EQ(reg(16), 1);
	EXPECT_EQ(reg(25), 1);
	// New entries go to the front, hence 25 before 16. Bit 22 was already listed by the module, so
	// registering it again replaced its handler and left it at the end.
	EXPECT_EQ(listed(), (std::vector<unsigned>{ 25, 16, 22 }));
	struct kelbe_int_cb *tbl = var<struct kelbe_int_cb>("kelbe_interrupts_tbl");
	EXPECT_EQ(tbl[16].mask, 0x10000u);
	EXPECT_EQ(tbl[16].handler, handler_of(16));

	/* a second registration replaces the handler in place: no cycle */
	EXPECT_EQ(reg(16, record<5>), 1);
	EXPECT_EQ(listed(), (std::vector<unsigned>{ 25, 16, 22 }));
	EXPECT_EQ(tbl[16].handler, (Handler)record<5>);
}

// One MSI and everything it must cause. Expected mask_clear is the registered bits, less those in
// cause, less those in mask_before; when nothing is left, no write is made. With 22, 16 and 17
// registered (0x00430000) and cause 0x00400000, the write is 0x00030000.
struct DispatchCase {
	const char *name;
	std::vector<unsigned> registered; /* in order */
	uint32_t cause;
	uint32_t mask_before;
	std::vector<Call> calls;
	std::vector<uint32_t> mask_clear;  /* writes to 0x20C */
	uint32_t mask_after;
};

TEST_F(IntrTest, DispatchTable)
{
	// Callbacks run from the newest registration to the oldest, and each gets the status without
	// the bits already served: 0x02010000 goes to bit 25, then 0x00010000 to bit 16. A cause that
	// was masked beforehand is still served, because the mask only decides what is reopened.
	const DispatchCase cases[] = {
		{ "ebbel alone of three", { 22, 16, 17 }, 0x00400000, 0,
		  { { 0, 0x00400000, 22 } }, { 0x00030000 }, ~0x00030000u },
		{ "two signalled, walk order", { 16, 25 }, 0x02010000, 0,
		  { { 0, 0x02010000, 25 }, { 0, 0x00010000, 16 } }, {}, 0xFFFFFFFF },
		{ "packet driver order", { 22, 16, 17, 19, 25 }, 0x024B0000, 0,
		  { { 0, 0x024B0000, 25 }, { 0, 0x004B0000, 19 }, { 0, 0x00430000, 17 },
		    { 0, 0x00410000, 16 }, { 0, 0x00400000, 22 } }, {}, 0xFFFFFFFF },
		{ "spurious", { 16, 22 }, 0, 0, {}, { 0x00410000 }, ~0x00410000u },
		{ "empty list", {}, 0x00000001, 0, {}, {}, 0xFFFFFFFF },
		{ "empty list, spurious", {}, 0, 0, {}, {}, 0xFFFFFFFF },
		{ "masked before stays masked", { 16, 17 }, 0, 0x00020000, {}, { 0x00010000 },
		  ~0x00010000u },
		{ "masked cause still served", { 16, 17 }, 0x00010000, 0x00010000,
		  { { 0, 0x00010000, 16 } }, { 0x00020000 }, ~0x00020000u },
		{ "unregistered cause", { 16 }, 0x00000100, 0, {}, { 0x00010000 }, ~0x00010000u },
		{ "all masked before", { 16 }, 0x00010000, 0xFFFFFFFF, { { 0, 0x00010000, 16 } }, {},
		  0xFFFFFFFF },
	};
	Asic *a = start();
	for (const DispatchCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Empties the registry, the module's own bit 22 included, so each row depends on its own
		// registrations and their order.
		for (unsigned b = 0; b < 28; b++)
			unregister_cb(b);
		for (unsigned b : c.registered)
			ASSERT_EQ(reg(b), 1);
		g_calls.clear();
		EXPECT_EQ(msi(a, c.cause, c.mask_before), 1);
		EXPECT_EQ(g_calls, c.calls);
		// Everything is masked in one write even when the MSI is spurious or no callback is
		// registered.
		EXPECT_EQ(values(a->writes_at(Asic::kIntMaskSet)), (std::vector<uint32_t>{ 0xFFFFFFFF }));
		EXPECT_EQ(values(a->writes_at(Asic::kIntMaskClr)), c.mask_clear);
		EXPECT_EQ(a->mask(), c.mask_after);
		/* mask-all comes before any callback's work, and 10 us after it */
		auto acc = a->accesses();
		ASSERT_GE(acc.size(), 3u);
		// The old mask has to be read before the mask-all write. Afterwards it would read as all
		// ones, and bits that were masked before could not be told from the others.
		EXPECT_EQ(acc[0].off, Asic::kIntStatus);
		EXPECT_EQ(acc[1].off, Asic::kIntMask);
		EXPECT_EQ(acc[2].off, Asic::kIntMaskSet);
		// Each write must be followed by at least 10000 ns before the next access. The last access
		// has no successor and is not checked.
		for (size_t i = 0; i + 1 < acc.size(); i++) {
			if (acc[i].write) {
				EXPECT_GE(acc[i + 1].time_ns - acc[i].time_ns, 10000u);
			}
		}
	}
}

TEST_F(IntrTest, SignalledCauseStaysMaskedUntilItsOwnerReopensIt)
{
	Asic *a = start();
	ASSERT_EQ(reg(16), 1);
	auto clr = fn<MaskFn>("kelbe_clr_intr_mask");
	auto set = fn<MaskFn>("kelbe_set_intr_mask");
	clr(0, 0x00010000);
	EXPECT_EQ(a->mask(), ~0x00010000u);
	EXPECT_EQ(a->raise_cause(0x00010000), 1);
	EXPECT_EQ(g_calls.size(), 1u);
	// The dispatch does not reopen a cause it has just served, so bit 16, open a moment ago, is
	// masked again.
	EXPECT_EQ(a->mask(), 0xFFFFFFFFu);
	/* still pending, still masked: no further interrupt */
	EXPECT_EQ(a->raise_cause(0x00010000), 0);
	EXPECT_EQ(g_calls.size(), 1u);
	/* the owner's reopen delivers the cause again */
	clr(0, 0x00010000);
	EXPECT_EQ(g_calls.size(), 2u);
	EXPECT_EQ(a->msi_count(), 2);
	// With the cause cleared first, the reopen delivers nothing. An owner that reopens before
	// clearing gets the same cause again, as the second call above shows.
	a->clear_cause(0x00010000);
	clr(0, 0x00010000);
	EXPECT_EQ(g_calls.size(), 2u);
	set(0, 0x00010000);
	EXPECT_EQ(a->mask(), 0xFFFFFFFFu);
	u32 m = 0;
	fn<void (*)(u32, u32 *)>("kelbe_get_intr_mask")(0, &m);
	EXPECT_EQ(m, 0xFFFFFFFFu);

	/* an absent ASIC: nothing but the message */
	sim::log_clear();
	a->clear_accesses();
	clr(1, 1);
	clr(5, 1);
	set(1, 1);
	// The 7 is a marker: for an absent ASIC the output must be left as the caller set it.
	m = 7;
	fn<void (*)(u32, u32 *)>("kelbe_get_intr_mask")(2, &m);
	EXPECT_EQ(m, 7u);
	EXPECT_EQ(sim::log_count("kelbe clr intr mask kelbe dev null"), 2);
	EXPECT_TRUE(a->accesses().empty());
}

TEST_F(IntrTest, ForeignInterruptIsNotHandled)
{
	Asic *a = start();
	auto irq = fn<IrqFn>("kelbe_pci_irq");
	struct pci_dev *pdev = a->pdev();
	sim::log_clear();
	// The cookie is right but the interrupt number is off by 50, which is enough for the handler
	// to decline.
	EXPECT_EQ(irq((int)pdev->irq + 50, pdev), IRQ_NONE);
	EXPECT_EQ(level_of("kelbe_pci_irq : dev_id invalid. Kelbe interrupts won't be handled"), 1);
	/* before the first interrupt nothing is cached: a foreign cookie */
	int other = 0;
	EXPECT_EQ(irq((int)pdev->irq, &other), IRQ_NONE);
	EXPECT_TRUE(sim::log_contains("kelbe irq " + std::to_string(pdev->irq) + " null device"));
	// Neither declined call may touch a register, since the interrupt belongs to some other
	// device.
	EXPECT_TRUE(a->accesses().empty());
	EXPECT_EQ(irq((int)pdev->irq, pdev), IRQ_HANDLED);
}

TEST_F(IntrTest, CachedMappingIsDroppedWithTheProbe)
{
	Asic *a = start();
	ASSERT_EQ(reg(16), 1);
	EXPECT_EQ(msi(a, 0x00010000, 0), 1);
	void **cache = var<void *>("kelbe_dev_breg_mem");
	// The first interrupt fills the cache, so the check after the unplug proves that an existing
	// mapping is dropped.
	EXPECT_NE(cache[0], nullptr);
	a->unplug();
	EXPECT_EQ(cache[0], nullptr);
	ASSERT_EQ(a->plug(), 0);
	// Probing again does not fill the cache; the next interrupt does. A pointer kept from the
	// earlier probe would refer to a mapping that is gone.
	EXPECT_EQ(cache[0], nullptr);
	g_calls.clear();
	EXPECT_EQ(msi(a, 0x00010000, 0), 1);
	EXPECT_EQ(g_calls.size(), 1u);
	EXPECT_EQ(sim::mmio_cookie_phys(cache[0]), kBarA);
}

/* ---- removal ---- */

std::atomic<int> g_in_cb{ 0 };
std::atomic<int> g_release{ 0 };
std::atomic<int> g_cb_done{ 0 };
// Announces through g_in_cb that it is running, holds until g_release is set, and sets g_cb_done
// as its last act. A remover that sees g_cb_done clear has therefore returned too early.
void slow_handler(int, u32)
{
	g_in_cb = 1;
	while (!g_release.load())
		std::this_thread::yield();
	g_cb_done = 1;
}

TEST_F(IntrTest, RemovalWaitsForARunningHandler)
{
	Asic *a = start();
	ASSERT_EQ(reg(16, slow_handler), 1);
	ASSERT_EQ(reg(17), 1);
	a->set_reg(Asic::kIntStatus, 0x00010000);
	a->set_reg(Asic::kIntMask, 0);
	g_in_cb = g_release = g_cb_done = 0;
	std::atomic<int> removed{ 0 };
	struct task_struct *p1 = sim::process_create("irq");
	struct task_struct *p2 = sim::process_create("unload");
	{
		sim::ProcessThread t1(p1, [&] { sim::pci_raise_msi(a->pdev()); });
		// Removal must not start before the handler is inside; otherwise it could finish first and
		// the test would prove nothing.
		while (!g_in_cb.load())
			std::this_thread::yield();
		sim::ProcessThread t2(p2, [&] {
			EXPECT_EQ(unregister_cb(16), 1);
			// Records the state at the moment the removal returns: 1 if the handler had finished,
			// -1 if it was still running. 0 means that the removal has not returned.
			removed = g_cb_done.load() ? 1 : -1;
		});
		// Gives the removal many chances to return early before the handler is released. Both
		// joins come after the release, as the handler would spin for ever without it.
		for (int i = 0; i < 20000 && !removed.load(); i++)
			std::this_thread::yield();
		EXPECT_EQ(removed.load(), 0) << "removal returned while the handler ran";
		g_release = 1;
		t1.join();
		t2.join();
	}
	EXPECT_EQ(removed.load(), 1);
	EXPECT_EQ(listed(), (std::vector<unsigned>{ 17, 22 }));
	struct kelbe_int_cb *tbl = var<struct kelbe_int_cb>("kelbe_interrupts_tbl");
	EXPECT_EQ(tbl[16].handler, nullptr);
	EXPECT_EQ(tbl[16].mask, 0u);

	/* gone: its cause is no longer served or reopened */
	g_calls.clear();
	g_cb_done = 0;
	EXPECT_EQ(msi(a, 0x00030000, 0), 1);
	EXPECT_EQ(g_cb_done.load(), 0);
	// Bit 17 still sees 0x00030000: a cause without a callback is not taken out of the status
	// handed on.
	EXPECT_EQ(g_calls, (std::vector<Call>{ { 0, 0x00030000, 17 } }));
	EXPECT_EQ(unregister_cb(16), 0);
	EXPECT_EQ(unregister_cb(28), 0);
	/* and can be registered again */
	EXPECT_EQ(reg(16), 1);
	EXPECT_EQ(listed(), (std::vector<unsigned>{ 16, 17, 22 }));
}

} // namespace
