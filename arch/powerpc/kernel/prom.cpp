/*
 * The board's changes to the architecture's early device-tree scan: the
 * board information set-up from the /chosen scan, and the text the kernel
 * puts around the boot arguments before it saves and parses them.
 */
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/string.h>
#include <linux/of_fdt.h>
#include <asm/prom.h>
#include <asm/setup.h>

/* Defined with the board file. */
extern "C" void ppc_early_init_board_info(unsigned long node);

/* The cores the platform OS keeps away from the scheduler. */
#define VEXMOR_CMDLINE_PREFIX "isolcpus=2-3"

/* Scratch space of the command-line rewrite (boot time only). */
static char cmdline_tmp_space[COMMAND_LINE_SIZE];

int early_init_dt_scan_chosen_ppc(unsigned long node, const char *uname, int depth, void *data)
{
	const u8 *prop;
	unsigned long len;

	if (!early_init_dt_scan_chosen(node, uname, depth, data))
		return 0;

	prop = (const u8 *)of_get_flat_dt_prop(node, "linux,memory-limit", &len);
	if (prop && (len == 4 || len == 8))
		memory_limit = of_read_number((const u32 *)prop, (int)(len / 4));

	ppc_early_init_board_info(node);
	return 1;
}

/* "isolcpus=2-3", a blank, the boot arguments and a blank, cut to the
 * command line's size. */
static void vexmor_cmdline_rewrite(void)
{
	strlcat(cmd_line, " ", COMMAND_LINE_SIZE);
	strlcpy(cmdline_tmp_space, VEXMOR_CMDLINE_PREFIX, COMMAND_LINE_SIZE);
	strlcat(cmdline_tmp_space, " ", COMMAND_LINE_SIZE);
	strlcat(cmdline_tmp_space, cmd_line, COMMAND_LINE_SIZE);
	strlcpy(cmd_line, cmdline_tmp_space, COMMAND_LINE_SIZE);
}

void early_init_devtree(void *params)
{
	initial_boot_params = params;

	of_scan_flat_dt(early_init_dt_scan_chosen_ppc, cmd_line);
	of_scan_flat_dt(early_init_dt_scan_root, NULL);
	of_scan_flat_dt(early_init_dt_scan_memory_ppc, NULL);

	vexmor_cmdline_rewrite();

	strlcpy(boot_command_line, cmd_line, COMMAND_LINE_SIZE);
	parse_early_param();

	early_reserve_mem();
}
