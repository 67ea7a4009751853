#pragma once
/* The kernel's start routine and the platform steps it runs. */

#ifdef __cplusplus
extern "C" {
#endif
/* The image's start routine: runs after the machine was chosen. */
void start_kernel(void);

/* Platform steps of the start: the architecture's set-up (the OF tree
 * unflattened, the machine's init_early and setup_arch hooks), the
 * interrupt controllers (the machine's init_IRQ hook), and the rest of
 * the boot (the built-in initcalls by level). */
void setup_arch(char **cmdline_p);
void init_IRQ(void);
void rest_init(void);
#ifdef __cplusplus
}
#endif
