/* A direct UART client and a polled driver of its own ("ttyM", one port):
 * it loads only when the direct port API is exported, and its exit asks
 * for its own port while it is going. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/serial_core.h>

extern "C" {
struct uart_port *testmod_get(const char *name, int index);
int testmod_put(struct uart_port *port);
int testmod_write(struct uart_port *port, const char *buf, int count);
extern void (*testmod_exit_probe)(void);
}

static struct uart_port mport;
static struct uart_port *mtable[1] = {&mport};
static struct uart_driver mdrv;

struct uart_port *testmod_get(const char *name, int index) { return uart_get_direct_port(name, index); }
int testmod_put(struct uart_port *port) { return uart_put_direct_port(port); }
int testmod_write(struct uart_port *port, const char *buf, int count)
{
	return uart_direct_write(port, buf, count, 1);
}
void (*testmod_exit_probe)(void);
EXPORT_SYMBOL(testmod_get);

static int __init direct_client_init(void)
{
	mdrv.owner = THIS_MODULE;
	mdrv.driver_name = "tmod";
	mdrv.dev_name = "ttyM";
	mdrv.nr = 1;
	mdrv.npolled = 1;
	mdrv.pollable_ports = mtable;
	int ret = uart_register_polled(&mdrv);
	if (ret)
		return ret;
	mport.state = &mdrv.state[0];
	return 0;
}

static void __exit direct_client_exit(void)
{
	if (testmod_exit_probe)
		testmod_exit_probe();
	uart_unregister_polled(&mdrv);
}

module_init(direct_client_init);
module_exit(direct_client_exit);
MODULE_LICENSE("GPL");
