/*
 * Gives each test a freshly reset pair of UARTs and an unregistered driver, console and port table
 * describing them. A test then brings the layers up itself: polled registration first, with or
 * without the console, and the tty side on top of it. The teardown undoes this in reverse and
 * unmaps the registers last.
 */
#pragma once
// A polled UART driver of the tests' own over the board's two 16550 models
// (ports 0 and 1 mapped, port 2 unmapped, slot 3 empty), with the 8250
// port operations.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/io.h>
#include <linux/interrupt.h>
#include <linux/gfp.h>
#include <linux/serial_8250.h>
#include <linux/serial_reg.h>
#include <sim/ccsr.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/time.h>
#include <sim/uart.h>

#include <cstring>

class SerialTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(sim::board_hw_init(), 0);
		for (int i = 0; i < 2; i++) {
			sim::uart(i).reset();
			membase[i] = (unsigned char __iomem *)ioremap(
				sim::CcsrModel::kBase + sim::Uart16550::kCcsrOffset[i], 0x100);
		}
		// The ports point to the fixture's own copy, so a test can change an operation without
		// touching the shared table.
		ops = serial8250_pops;
		memset(ports, 0, sizeof(ports));
		for (int i = 0; i < 3; i++) {
			struct uart_port *p = &ports[i].port;
			spin_lock_init(&p->lock);
			p->line = i;
			p->ops = &ops;
			p->uartclk = sim::Uart16550::kClock;
			p->fifosize = 16;
			p->iotype = UPIO_MEM;
			// All ports name the same interrupt, which is why it has to be requested as shared.
			p->irq = sim::Uart16550::kIrq;
			p->irqflags = IRQF_SHARED;
			p->handle_irq = fsl8250_handle_irq;
			p->type = i < 2 ? PORT_16550A : PORT_UNKNOWN;
			p->membase = i < 2 ? membase[i] : NULL;
			p->mapbase = i < 2 ? sim::CcsrModel::kBase + sim::Uart16550::kCcsrOffset[i] : 0;
			table[i] = p;
		}
		table[3] = NULL;
		memset(&con, 0, sizeof(con));
		strcpy(con.name, "ttyT");
		// No port is chosen as console until a test sets the index.
		con.index = -1;
		memset(&drv, 0, sizeof(drv));
		drv.driver_name = "tserial";
		drv.dev_name = "ttyT";
		drv.nr = 4;
		drv.npolled = 4;
		drv.pollable_ports = table;
		drv.cons = &con;
	}

	void TearDown() override
	{
		// Ports go before their driver, and the tty side before the polled one.
		if (tty_registered) {
			for (int i = 0; i < 3; i++)
				uart_remove_one_port(&drv, &ports[i].port);
			uart_unregister_driver(&drv);
		}
		uart_unregister_polled(&drv);
		for (int i = 0; i < 2; i++)
			iounmap(membase[i]);
	}

	/* Polled registration and the console on port 0. */
	void polled_console(int index = 0)
	{
		ASSERT_EQ(uart_register_polled(&drv), 0);
		con.index = (short)index;
		ASSERT_EQ(con.setup(&con, NULL), 0);
	}

	/* The tty side on top: /dev/ttyT0 to ttyT3. */
	void tty_side()
	{
		ASSERT_EQ(uart_register_driver(&drv), 0);
		// Set before the ports are added, so that the teardown unregisters the driver even if an
		// add fails.
		tty_registered = true;
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(uart_add_one_port(&drv, &ports[i].port), 0);
	}

	// Usable once a registration has given the driver its state array.
	struct uart_state *state(int i) { return &drv.state[i]; }

	unsigned char __iomem *membase[2] = {};
	struct uart_ops ops;
	struct uart_8250_port ports[3];
	struct uart_port *table[4];
	struct console con;
	struct uart_driver drv;
	bool tty_registered = false;
};
