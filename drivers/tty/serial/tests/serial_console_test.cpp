// Polled registration, the polled console and the 8250 polling operations
// on the 16550 model.
#include "serial_fixture.h"

#include <linux/tty.h>

namespace {

int failing_startup(struct uart_port *, u32 *) { return 1; }
int options_error(struct uart_port *, int *, int *, int *, int *) { return -EIO; }
int options_7e1(struct uart_port *, int *baud, int *parity, int *bits, int *)
{
	*baud = 19200;
	*parity = 'e';
	*bits = 7;
	return 0;
}

TEST_F(SerialTest, PolledRegistrationKeepsStatesForTheTtySideAndBalancesTheLedger)
{
	/* the tty class is made once, by the first tty driver */
	struct tty_driver *warm = alloc_tty_driver(1);
	warm->name = "ttyW";
	ASSERT_EQ(tty_register_driver(warm), 0);
	tty_unregister_driver(warm);
	put_tty_driver(warm);

	sim::MemSnapshot before = sim::mem_snapshot();
	ASSERT_EQ(uart_register_polled(&drv), 0);
	ASSERT_NE(drv.state, nullptr);
	EXPECT_EQ(drv.flags & UART_DRIVER_POLLED, 1u);
	/* the console is turned into the polled one, not registered */
	EXPECT_EQ(con.write, uartdrv_console_write);
	EXPECT_EQ(con.setup, uartdrv_console_setup);
	EXPECT_EQ(con.device, uart_console_device);
	EXPECT_EQ(con.flags, CON_PRINTBUFFER);
	EXPECT_EQ(con.data, &drv);
	EXPECT_EQ(con.index, -1);
	/* a second registration is refused, the states stay */
	struct uart_state *states = drv.state;
	EXPECT_EQ(uart_register_polled(&drv), -EBUSY);
	EXPECT_EQ(drv.state, states);

	con.index = 0;
	ASSERT_EQ(con.setup(&con, NULL), 0);
	tty_side();
	EXPECT_EQ(drv.state, states) << "the tty side allocated a second state array";
	for (int i = 0; i < 3; i++)
		uart_remove_one_port(&drv, &ports[i].port);
	uart_unregister_driver(&drv);
	tty_registered = false;
	EXPECT_EQ(drv.state, states) << "the tty side freed the polled states";
	EXPECT_EQ(drv.tty_driver, nullptr);

	uart_unregister_polled(&drv);
	EXPECT_EQ(drv.state, nullptr);
	EXPECT_EQ(drv.flags, 0u);
	EXPECT_EQ(uart_get_direct_port("ttyT", 1), nullptr) << "still on the polled list";
	for (auto &a : sim::mem_leaks_since(before))
		ADD_FAILURE() << "left allocated: " << a.kind << " " << a.size << " by " << a.caller;
}

TEST_F(SerialTest, PolledRegistrationFailures)
{
	/* a driver that is not polled but has states cannot take the tty side */
	struct uart_state st[4] = {};
	drv.state = st;
	EXPECT_EQ(uart_register_driver(&drv), -EBUSY);
	EXPECT_EQ(uart_register_polled(&drv), -EBUSY);
	EXPECT_TRUE(sim::log_contains("uart_register_polled: tserial already has port states"));
	drv.state = NULL;
	{
		sim::FailAllocScope fail;
		sim::fail_alloc_nth(1);
		EXPECT_EQ(uart_register_polled(&drv), -ENOMEM);
	}
	EXPECT_EQ(drv.state, nullptr);
	EXPECT_EQ(drv.flags, 0u);
	/* without polled ports the console is left alone */
	drv.npolled = 0;
	ASSERT_EQ(uart_register_polled(&drv), 0);
	EXPECT_EQ(con.write, nullptr);
}

TEST_F(SerialTest, ConsoleSetupPicksThePortAndProgramsIt)
{
	ASSERT_EQ(uart_register_polled(&drv), 0);
	struct {
		int index;
		int want_ret;
		int want_index;
	} cases[] = {
		{0, 0, 0}, {1, 0, 1}, {5, 0, 0}, {-1, 0, 0},
		{2, -ENODEV, 2},  /* no register base */
		{3, -ENODEV, 3},  /* empty slot */
	};
	for (auto &c : cases) {
		con.index = (short)c.index;
		EXPECT_EQ(con.setup(&con, NULL), c.want_ret) << "index " << c.index;
		EXPECT_EQ(con.index, c.want_index) << "index " << c.index;
	}
	/* "9600": divisor 300 MHz / 16 / 9600 and 8 bits, no parity */
	con.index = 1;
	char opts[] = "9600";
	ASSERT_EQ(con.setup(&con, opts), 0);
	EXPECT_EQ(sim::uart(1).divisor(), 1953);
	EXPECT_EQ(sim::uart(1).lcr(), UART_LCR_WLEN8);
	EXPECT_EQ(state(1)->flags & UART_STATE_CONSOLE_RING, UART_STATE_CONSOLE_RING);
	EXPECT_EQ(ports[1].port.state, state(1));
	EXPECT_NE(state(1)->xmit.buf, nullptr);

	/* the driver's own defaults, overridden by given options */
	ops.poll_get_options = options_7e1;
	ASSERT_EQ(con.setup(&con, NULL), 0);
	EXPECT_EQ(sim::uart(1).divisor(), 977);
	EXPECT_EQ(sim::uart(1).lcr(), 0x02 | UART_LCR_PARITY | UART_LCR_EPAR);
	ASSERT_EQ(con.setup(&con, opts), 0);
	EXPECT_EQ(sim::uart(1).divisor(), 1953);
	ops.poll_get_options = options_error;
	EXPECT_EQ(con.setup(&con, NULL), -EIO);
}

TEST_F(SerialTest, ConsoleSetupWithoutMemoryForTheRing)
{
	ASSERT_EQ(uart_register_polled(&drv), 0);
	con.index = 0;
	{
		sim::FailAllocScope fail;
		sim::fail_alloc_nth(1);
		EXPECT_EQ(con.setup(&con, NULL), -ENOMEM);
	}
	EXPECT_EQ(state(0)->xmit.buf, nullptr);
	EXPECT_EQ(state(0)->flags, 0u);
	EXPECT_EQ(con.setup(&con, NULL), 0);
}

TEST_F(SerialTest, ConsoleWriteTurnsLineFeedsIntoCrLfAndRestoresTheIer)
{
	polled_console();
	sim::uart(0).tx_divisor_time();
	sim::uart(0).write(UART_IER, UART_IER_RDI | UART_IER_RLSI);
	con.write(&con, "a\nb", 3);
	EXPECT_EQ(sim::uart(0).output(), "a\r\nb");
	EXPECT_EQ(sim::uart(0).ier(), UART_IER_RDI | UART_IER_RLSI);
	EXPECT_TRUE(uart_circ_empty(&state(0)->xmit));
	EXPECT_EQ(ports[0].port.icount.tx, 4u);
	/* nothing for an empty message: not even the port is touched */
	sim::uart(0).clear_log();
	con.write(&con, "zzz", 0);
	EXPECT_TRUE(sim::uart(0).accesses().empty());
}

TEST_F(SerialTest, ConsoleWriteWithAPortThatCannotBePolledWritesNothingButWakesWriters)
{
	polled_console();
	struct tty_struct tty = {};
	init_waitqueue_head(&tty.write_wait);
	init_waitqueue_head(&tty.read_wait);
	state(0)->port.tty = &tty;
	state(0)->port.flags |= ASYNC_INITIALIZED;
	state(0)->flags |= UART_STATE_TTY_STARTED;
	ops.poll_startup = failing_startup;
	con.write(&con, "hello", 5);
	EXPECT_EQ(sim::uart(0).output(), "");
	EXPECT_TRUE(uart_circ_empty(&state(0)->xmit));
	EXPECT_EQ(tty.wakeups, 1u);
	/* without the tty side initialised nobody is woken */
	state(0)->port.flags &= ~ASYNC_INITIALIZED;
	con.write(&con, "hello", 5);
	EXPECT_EQ(tty.wakeups, 1u);
	state(0)->port.tty = NULL;
}

/* A ring holding `pending` characters, the transmitter stalled. */
void fill_ring(struct uart_state *st, int pending)
{
	st->xmit.tail = 0;
	memset(st->xmit.buf, 'q', UART_XMIT_SIZE);
	st->xmit.head = pending;
}

TEST_F(SerialTest, ConsoleWriteOnAFullRingWaitsThenDrops)
{
	polled_console();
	sim::uart(0).tx_stall(true);
	sim::uart(0).write(UART_TX, 'x'); /* shift register busy for good */
	sim::uart(0).write(UART_TX, 'y'); /* holding register full */
	sim::uart(0).write(UART_IER, UART_IER_RDI);

	/* one free slot: a character goes in at once, a line feed waits as if
	 * the ring were full and is dropped */
	fill_ring(state(0), UART_XMIT_SIZE - 2);
	unsigned long long t0 = sim::now_ns();
	con.write(&con, "\n", 1);
	unsigned long long dropped_ns = sim::now_ns() - t0;
	EXPECT_EQ(state(0)->xmit.head, UART_XMIT_SIZE - 2);
	/* space wait, drain give-up, the bounded wait for the transmitter */
	EXPECT_GE(dropped_ns, 30000000ull);
	EXPECT_LT(dropped_ns, 31000000ull);
	EXPECT_EQ(sim::uart(0).ier(), UART_IER_RDI) << "IER not restored past a stuck transmitter";

	t0 = sim::now_ns();
	con.write(&con, "k", 1);
	EXPECT_EQ(state(0)->xmit.head, UART_XMIT_SIZE - 1);
	EXPECT_EQ(state(0)->xmit.buf[UART_XMIT_SIZE - 2], 'k');
	unsigned long long stored_ns = sim::now_ns() - t0;
	EXPECT_LT(stored_ns, 20100000ull) << "a character with room waited for space";

	/* console flow control with CTS off: each dropped character waits
	 * another second; with CTS on it does not */
	ports[0].port.flags |= UPF_CONS_FLOW;
	sim::uart(0).set_cts(false);
	t0 = sim::now_ns();
	con.write(&con, "m", 1);
	unsigned long long flow_ns = sim::now_ns() - t0;
	EXPECT_GE(flow_ns, dropped_ns + 1000000000ull);
	EXPECT_LT(flow_ns, dropped_ns + 1001000000ull);
	sim::uart(0).set_cts(true);
	t0 = sim::now_ns();
	con.write(&con, "m", 1);
	EXPECT_LT(sim::now_ns() - t0, dropped_ns + 1000000ull);
	EXPECT_EQ(state(0)->xmit.head, UART_XMIT_SIZE - 1);
}

TEST_F(SerialTest, ConsoleWriteDrainsAsLongAsTheTransmitterMoves)
{
	polled_console();
	/* 1 ms a character at 9600 baud: far beyond one drain budget in all */
	sim::uart(0).tx_divisor_time();
	std::string text(40, 'z');
	con.write(&con, text.data(), (unsigned)text.size());
	EXPECT_EQ(sim::uart(0).output(), text);
	EXPECT_TRUE(uart_circ_empty(&state(0)->xmit));
}

TEST_F(SerialTest, PollStartupMasksInterruptsAndSavesTheIer)
{
	polled_console();
	sim::uart(0).write(UART_IER, UART_IER_MSI | UART_IER_RDI);
	u32 saved = 0;
	EXPECT_EQ(ops.poll_startup(&ports[0].port, &saved), 0);
	EXPECT_EQ(saved, (u32)(UART_IER_MSI | UART_IER_RDI));
	EXPECT_EQ(sim::uart(0).ier(), 0);
	ops.poll_shutdown(&ports[0].port, saved);
	EXPECT_EQ(sim::uart(0).ier(), UART_IER_MSI | UART_IER_RDI);
	ports[0].capabilities |= UART_CAP_UUE;
	EXPECT_EQ(ops.poll_startup(&ports[0].port, &saved), 0);
	EXPECT_EQ(sim::uart(0).ier(), UART_IER_UUE);
	ops.poll_shutdown(&ports[0].port, saved);
	EXPECT_EQ(sim::uart(0).ier(), UART_IER_MSI | UART_IER_RDI);
}

struct rx_record {
	std::string chars;
	std::vector<unsigned> status;
	std::vector<unsigned> flags;
} rx;
void record_insert(struct uart_port *, unsigned status, unsigned, unsigned ch, unsigned flag)
{
	rx.chars.push_back((char)ch);
	rx.status.push_back(status);
	rx.flags.push_back(flag);
}
int pushes;
void record_push(struct uart_port *) { pushes++; }

TEST_F(SerialTest, PollReceivesModemStatusAndKeepsErrorBits)
{
	polled_console(1);
	struct uart_direct_ops hooks = {};
	hooks.insert_char = record_insert;
	hooks.rx_push = record_push;
	state(1)->direct = &hooks;
	rx = {};
	pushes = 0;
	struct uart_port *p = &ports[1].port;
	p->read_status_mask = UART_LSR_OE | UART_LSR_DR | UART_LSR_PE;

	/* without the receive bit a byte waits, its error bits are kept */
	sim::uart(1).inject("x", UART_LSR_PE);
	ops.poll(p, UART_POLL_TX);
	EXPECT_EQ(rx.chars, "");
	EXPECT_EQ(ports[1].lsr_saved_flags & UART_LSR_PE, UART_LSR_PE);
	ops.poll(p, UART_POLL_RX);
	sim::uart(1).inject("yz");
	ops.poll(p, UART_POLL_RX);
	EXPECT_EQ(rx.chars, "xyz");
	EXPECT_EQ(rx.flags[0], (unsigned)TTY_PARITY);
	EXPECT_EQ(rx.flags[1], (unsigned)TTY_NORMAL);
	EXPECT_EQ(pushes, 0) << "the polled receive path pushed";
	EXPECT_EQ(p->icount.rx, 3u);

	/* flow control: CTS off is reported, the delta kept for the modem
	 * status routine that the shutdown runs */
	sim::uart(1).set_cts(false);
	EXPECT_EQ(ops.in_flow_control(p), 1);
	EXPECT_EQ(ports[1].msr_saved_flags, UART_MSR_DCTS);
	EXPECT_EQ(ops.in_flow_control(p), 1);
	ops.poll_shutdown(p, 0);
	EXPECT_EQ(ports[1].msr_saved_flags, 0);
	sim::uart(1).set_cts(true);
	EXPECT_EQ(ops.in_flow_control(p), 0);
	state(1)->direct = NULL;
}

TEST_F(SerialTest, PollTransmitsFromTheRingWhileTheHoldingRegisterIsFree)
{
	polled_console();
	sim::uart(0).tx_stall(true);
	struct circ_buf *x = &state(0)->xmit;
	memcpy(x->buf, "abcd", 4);
	x->head = 4;
	ops.poll(&ports[0].port, UART_POLL_TX);
	/* one byte in the shift register, one in the holding register */
	EXPECT_EQ(x->tail, 2);
	EXPECT_EQ(ports[0].port.icount.tx, 2u);
	sim::uart(0).tx_stall(false);
	sim::advance_ns(3000000);
	ops.poll(&ports[0].port, UART_POLL_TX);
	sim::advance_ns(3000000);
	ops.poll(&ports[0].port, UART_POLL_TX);
	sim::advance_ns(3000000);
	EXPECT_EQ(x->tail, 4);
	EXPECT_EQ(sim::uart(0).output(), "abcd");
}

} // namespace
