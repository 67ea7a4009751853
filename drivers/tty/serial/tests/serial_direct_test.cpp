// The direct port API against the tty side: exclusion, the console's ring,
// received characters and modem lines through the client's hooks.
#include "serial_fixture.h"

#include <linux/fcntl.h>
#include <linux/tty.h>
#include <sim/process.h>
#include <sim/tty.h>
#include <sim/user.h>
#include <sim/vfs.h>

namespace {

// Both directions are tried on port 1: first the direct client holds it and the open fails, then
// the open tty holds it and the direct request fails. Each side lets go before the other's turn.
TEST_F(SerialTest, TtyOpenAndDirectClientExcludeEachOther)
{
	ASSERT_EQ(uart_register_polled(&drv), 0);
	// A direct request finds nothing until the port has a state, so the tty side comes before the
	// first get.
	tty_side();
	struct task_struct *proc = sim::process_create("getty", true);
	sim::ActAs as(proc);

	struct uart_port *p = uart_get_direct_port("ttyT", 1);
	ASSERT_EQ(p, &ports[1].port);
	EXPECT_TRUE(p->flags & UPF_DIRECT);
	EXPECT_EQ(sim::sys_open("/dev/ttyT1", O_RDWR | O_NONBLOCK), -EAGAIN);
	// A refused open must leave no mark, or the port would still look taken by its tty after the
	// client gives it back.
	EXPECT_FALSE(p->flags & UPF_TTY_OPEN);
	EXPECT_EQ(uart_get_direct_port("ttyT", 1), nullptr) << "handed out twice";
	EXPECT_EQ(uart_put_direct_port(p), 0);
	EXPECT_EQ(uart_put_direct_port(p), -EINVAL) << "put of a port not held";

	int fd = sim::sys_open("/dev/ttyT1", O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(p->flags & UPF_TTY_OPEN);
	// Masked, since other state bits do not matter while the tty is open; after the close the
	// whole word has to be zero.
	EXPECT_EQ(state(1)->flags & UART_STATE_TTY_STARTED, UART_STATE_TTY_STARTED);
	EXPECT_EQ(uart_get_direct_port("ttyT", 1), nullptr) << "taken while its tty is open";
	sim::sys_close(fd);
	EXPECT_FALSE(p->flags & UPF_TTY_OPEN);
	EXPECT_EQ(state(1)->flags, 0u);
	/* the tty's ring went with the last close: the port can be taken */
	EXPECT_EQ(state(1)->xmit.buf, nullptr);
	ASSERT_EQ(uart_get_direct_port("ttyT", 1), p);
	EXPECT_EQ(uart_put_direct_port(p), 0);
}

// Goes through the reasons for a refusal one by one, then checks that none of them left the port
// marked as taken.
TEST_F(SerialTest, DirectPortRefusals)
{
	ASSERT_EQ(uart_register_polled(&drv), 0);
	/* no port state yet: neither console set-up nor the tty side gave one */
	EXPECT_EQ(uart_get_direct_port("ttyT", 1), nullptr);
	// Set up by hand because polled_console() would register the polled ports a second time.
	con.index = 0;
	ASSERT_EQ(con.setup(&con, NULL), 0);
	tty_side();
	// The driver has four slots, so 4 is the first index past the end and -1 lies before the
	// start, while 3 is in range but its slot is NULL.
	struct {
		const char *name;
		int index;
	} misses[] = {
		{"ttyX", 1}, {"ttyT", 4}, {"ttyT", -1}, {"ttyT", 3} /* empty slot */,
		{"ttyT", 0} /* the console's port: its ring */, {NULL, 1},
	};
	for (auto &m : misses)
		EXPECT_EQ(uart_get_direct_port(m.name, m.index), nullptr)
			<< (m.name ? m.name : "(null)") << " " << m.index;
	/* a ring left on the state */
	state(1)->xmit.buf = (char *)get_zeroed_page(GFP_KERNEL);
	// Port 1 could be taken but for this page: a ring on the state means that someone else is
	// using the port.
	EXPECT_EQ(uart_get_direct_port("ttyT", 1), nullptr);
	free_page((unsigned long)state(1)->xmit.buf);
	// Cleared along with the free so that the teardown finds no pointer to a released page.
	state(1)->xmit.buf = NULL;
	EXPECT_FALSE(ports[1].port.flags & UPF_DIRECT);

	// Carries the flag of a taken port but belongs to no driver: the flag alone must not be enough
	// for a put.
	struct uart_port stray = {};
	stray.flags = UPF_DIRECT;
	EXPECT_EQ(uart_put_direct_port(&stray), -EINVAL);
	EXPECT_EQ(uart_put_direct_port(NULL), -EINVAL);
}

// Port 0 has its ring from the console set-up, port 1 gets one from the tty open; only the second
// may go with the last close.
TEST_F(SerialTest, LastCloseKeepsTheConsoleRingAndFreesAnother)
{
	polled_console(0);
	tty_side();
	struct task_struct *proc = sim::process_create("getty", true);
	sim::ActAs as(proc);
	// Kept from before the opens, so that the later checks compare the very page and not just its
	// presence.
	char *console_ring = state(0)->xmit.buf;
	// Drops what the set-up may have sent; the comparison below covers the two writes alone.
	sim::uart(0).clear_output();
	int fd0 = sim::sys_open("/dev/ttyT0", O_RDWR | O_NONBLOCK);
	int fd1 = sim::sys_open("/dev/ttyT1", O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd0, 0);
	ASSERT_GE(fd1, 0);
	EXPECT_EQ(state(0)->xmit.buf, console_ring) << "the tty took a ring of its own";
	EXPECT_NE(state(1)->xmit.buf, nullptr);

	/* the console and the tty share the ring */
	uint32_t ubuf = sim::user_alloc("tty\n", 4);
	EXPECT_EQ(sim::sys_write(fd0, ubuf, 4), 4);
	sim::advance_ns(1000000);
	sim::run_pending();
	con.write(&con, "con\n", 4);
	sim::advance_ns(1000000);
	sim::run_pending();
	// The console write puts a carriage return before its newline, the tty write passes "tty\n"
	// through as it is, hence one \r in the output.
	EXPECT_EQ(sim::uart(0).output(), "tty\ncon\r\n");

	sim::sys_close(fd0);
	sim::sys_close(fd1);
	EXPECT_EQ(state(0)->xmit.buf, console_ring);
	// Compared whole: the started bits of the tty must be gone and the console's mark must be all
	// that is left.
	EXPECT_EQ(state(0)->flags, (u32)UART_STATE_CONSOLE_RING);
	EXPECT_EQ(state(1)->xmit.buf, nullptr);
	EXPECT_EQ(uart_get_direct_port("ttyT", 0), nullptr);
	struct uart_port *p = uart_get_direct_port("ttyT", 1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(uart_put_direct_port(p), 0);
}

// One slot stays free because equal head and tail mean an empty ring: a 4096-byte page takes 4095
// characters, and the rest of the 5000 is refused through the return value.
TEST_F(SerialTest, DirectWriteFillsTheRingToOneFreeSlot)
{
	ASSERT_EQ(uart_register_polled(&drv), 0);
	tty_side();
	struct uart_port *p = uart_get_direct_port("ttyT", 1);
	ASSERT_NE(p, nullptr);
	std::string big(5000, 'w');
	EXPECT_EQ(uart_direct_write(p, big.data(), (int)big.size(), 1), 0) << "no ring yet";
	/* the client brings the ring */
	state(1)->xmit.buf = (char *)get_zeroed_page(GFP_KERNEL);
	EXPECT_EQ(uart_direct_write(p, big.data(), (int)big.size(), 1), 4095);
	EXPECT_EQ(state(1)->xmit.head, 4095);
	// No simulated time has passed, so the ring is still full; the enabled transmit interrupt
	// shows that the write set the port going.
	EXPECT_TRUE(sim::uart(1).ier() & UART_IER_THRI) << "the port was not started";
	EXPECT_EQ(uart_direct_write(p, big.data(), 10, 0), 0);
	/* wrapping: after 100 are gone, 100 more fit, in two pieces */
	state(1)->xmit.tail = 100;
	// With head 4095 and tail 100 the room is (100 - 4095 - 1) & 4095 = 100: one character goes
	// into slot 4095 and 99 into slots 0 to 98, which leaves head at 99.
	EXPECT_EQ(uart_direct_write(p, big.data(), 200, 0), 100);
	EXPECT_EQ(state(1)->xmit.head, 99);
	// The client brought the ring and takes it away again before the put; left on the state it
	// would make the next get fail.
	free_page((unsigned long)state(1)->xmit.buf);
	state(1)->xmit.buf = NULL;
	EXPECT_EQ(uart_put_direct_port(p), 0);
}

// What the hooks saw. The starting values are the opposite of what the test expects (locked at
// insert, unlocked at push, status 0), so a hook that is not called fails the checks too.
struct hook_log {
	std::string events;
	bool lock_held_at_insert = false;
	bool lock_held_at_push = true;
	unsigned cts = 99, dcd = 99;
} hl;
struct uart_port *hooked_port;
void h_insert(struct uart_port *port, unsigned, unsigned, unsigned ch, unsigned)
{
	hl.events += "insert:";
	hl.events.push_back((char)ch);
	hl.events += ";";
	// Sampled inside the hook, as the lock state after the handler has returned would tell
	// nothing.
	hl.lock_held_at_insert = spin_is_locked(&port->lock);
}
void h_push(struct uart_port *port)
{
	hl.events += "push;";
	hl.lock_held_at_push = spin_is_locked(&port->lock);
}
void h_cts(struct uart_port *, unsigned status) { hl.events += "cts;"; hl.cts = status; }
void h_dcd(struct uart_port *, unsigned status) { hl.events += "dcd;"; hl.dcd = status; }

// Calls the interrupt handlers directly, in three stages: with hooks set, with a table of null
// members, and with no table.
TEST_F(SerialTest, ReceivedCharactersAndModemLinesReachTheClientsHooks)
{
	ASSERT_EQ(uart_register_polled(&drv), 0);
	tty_side();
	struct uart_port *p = uart_get_direct_port("ttyT", 1);
	ASSERT_NE(p, nullptr);
	struct uart_direct_ops hooks = {};
	hooks.insert_char = h_insert;
	hooks.rx_push = h_push;
	hooks.cts_change = h_cts;
	hooks.dcd_change = h_dcd;
	// The state points into this stack frame, so the pointer has to be cleared before the test
	// returns, as the last stage does.
	state(1)->direct = &hooks;
	hl = {};
	// The driver's copy and the register are set to the same value: receive and modem status
	// interrupts on, transmit off.
	ports[1].ier = UART_IER_RDI | UART_IER_MSI;
	sim::uart(1).write(UART_IER, ports[1].ier);

	sim::uart(1).inject("A");
	EXPECT_EQ(fsl8250_handle_irq(p), 1);
	EXPECT_EQ(hl.events, "insert:A;push;");
	EXPECT_TRUE(hl.lock_held_at_insert);
	// The push comes after the lock is dropped; a hook that took the port lock itself would
	// otherwise spin for ever.
	EXPECT_FALSE(hl.lock_held_at_push) << "pushed with the port locked";
	EXPECT_EQ(sim::tty_unpushed(&state(1)->port), 0u);
	EXPECT_EQ(sim::tty_pushed(&state(1)->port), 0u);

	hl.events.clear();
	sim::uart(1).set_cts(false);
	sim::uart(1).set_dcd(false);
	EXPECT_EQ(serial8250_default_handle_irq(p), 1);
	// CTS was dropped first, yet DCD is reported first: the order is the handler's, and one pass
	// delivers both changes.
	EXPECT_EQ(hl.events, "dcd;cts;");
	EXPECT_EQ(hl.cts, 0u);
	EXPECT_EQ(hl.dcd, 0u);
	EXPECT_EQ(p->icount.cts, 0u);
	EXPECT_EQ(p->icount.dcd, 0u);

	/* null members: nothing is called, and the platform's handling is
	 * skipped all the same */
	struct uart_direct_ops empty = {};
	state(1)->direct = &empty;
	sim::uart(1).set_cts(true);
	sim::uart(1).inject("B");
	EXPECT_EQ(fsl8250_handle_irq(p), 1);
	EXPECT_EQ(p->icount.cts, 0u);
	// The B does not fall back to the tty: a table with null members still takes the port's input
	// away from it.
	EXPECT_EQ(sim::tty_unpushed(&state(1)->port), 0u);

	/* without hooks the platform counts the change */
	state(1)->direct = NULL;
	sim::uart(1).set_cts(false);
	EXPECT_EQ(fsl8250_handle_irq(p), 1);
	// CTS has changed three times by now, but the first change went to the hook and the second to
	// the empty table, so only the third is counted.
	EXPECT_EQ(p->icount.cts, 1u);
	EXPECT_EQ(uart_put_direct_port(p), 0);
}

TEST_F(SerialTest, TtyReadsWhatTheInterruptPushed)
{
	ASSERT_EQ(uart_register_polled(&drv), 0);
	tty_side();
	struct task_struct *proc = sim::process_create("getty", true);
	sim::ActAs as(proc);
	int fd = sim::sys_open("/dev/ttyT1", O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	uint32_t ubuf = sim::user_alloc("\0\0\0\0\0\0\0\0", 8);
	// Nothing has arrived, and O_NONBLOCK turns the wait into an error.
	EXPECT_EQ(sim::sys_read(fd, ubuf, 8), -EAGAIN);
	// Unlike the hook test, this one leaves the handler to the simulator, so the interrupt set up
	// by the open is covered too.
	sim::uart(1).inject("hi");
	sim::run_pending();
	ASSERT_EQ(sim::sys_read(fd, ubuf, 8), 2);
	char got[2];
	ASSERT_TRUE(sim::user_read(ubuf, got, 2));
	EXPECT_EQ(std::string(got, 2), "hi");
	/* a DCD change reaches the line discipline */
	ports[1].ier |= UART_IER_MSI;
	// The modem status bit was added to what the open had enabled, so reception stays on.
	sim::uart(1).write(UART_IER, ports[1].ier);
	sim::uart(1).set_dcd(false);
	sim::run_pending();
	EXPECT_EQ(state(1)->port.tty->dcd_changes, 1);
	sim::sys_close(fd);
}

// A port may arrive with a state from an earlier console set-up; adding it must move the ring and
// its indices over and merge the flags.
TEST_F(SerialTest, AddingAPortCarriesTheConsoleSetUpsRingAndFlags)
{
	ASSERT_EQ(uart_register_polled(&drv), 0);
	struct uart_state early = {};
	early.xmit.buf = (char *)get_zeroed_page(GFP_KERNEL);
	// Head 5 and tail 2 mean three characters still to be sent, which resetting the indices would
	// lose.
	early.xmit.head = 5;
	early.xmit.tail = 2;
	early.flags = UART_STATE_CONSOLE_RING;
	ports[1].port.state = &early;
	// The state array exists since the polled registration. A flag set here beforehand shows
	// whether the add merges or overwrites.
	state(1)->flags = UART_STATE_TTY_STARTED;
	tty_side();
	// The port must let go of the early state, which lives on this stack frame.
	EXPECT_EQ(ports[1].port.state, state(1));
	EXPECT_EQ(state(1)->xmit.buf, early.xmit.buf);
	EXPECT_EQ(state(1)->xmit.head, 5);
	EXPECT_EQ(state(1)->xmit.tail, 2);
	EXPECT_EQ(state(1)->flags, (u32)(UART_STATE_CONSOLE_RING | UART_STATE_TTY_STARTED));
	/* the ring is the console's now: freed with the polled states */
}

// Global because the probe takes no arguments and has to find the function by itself.
struct uart_port *(*mod_get)(const char *, int);
// Starts as a non-null value, so that NULL at the end proves both that the probe ran and that it
// was refused.
struct uart_port *got_while_going = (struct uart_port *)1;
void probe_while_going() { got_while_going = mod_get("ttyM", 0); }

TEST(SerialDirectModule, TheDriversModuleIsHeldAndRefusesWhileGoing)
{
	ASSERT_EQ(sim::insmod("direct_client_testmod"), 0) << sim::dmesg();
	mod_get = sim::module_fn<struct uart_port *(*)(const char *, int)>("direct_client_testmod",
										"testmod_get");
	auto put = sim::module_fn<int (*)(struct uart_port *)>("direct_client_testmod", "testmod_put");
	ASSERT_NE(mod_get, nullptr);
	struct uart_port *p = mod_get("ttyM", 0);
	ASSERT_NE(p, nullptr);
	// The get holds the module that owns the port, so its code cannot be unloaded under the
	// client; the put releases it.
	EXPECT_EQ(sim::rmmod("direct_client_testmod"), -EBUSY) << "the holder's reference is missing";
	EXPECT_EQ(put(p), 0);
	// The symbol is a pointer variable inside the module, hence the double indirection; the
	// module's exit calls what is stored there.
	auto probe = sim::module_fn<void (**)(void)>("direct_client_testmod", "testmod_exit_probe");
	*probe = probe_while_going;
	EXPECT_EQ(sim::rmmod("direct_client_testmod"), 0);
	EXPECT_EQ(got_while_going, nullptr);
}

} // namespace
