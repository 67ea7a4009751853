// A scripted platform daemon on /dev/cpld, for the board simulation.
#pragma once

namespace sim {
class CpldFpga;
}

namespace ravlet_boot {

/* Plays a privileged platform daemon ("cpldd") that opens /dev/cpld and
 * takes one board interrupt of each of two sources through the whole
 * protocol: the cause is raised on the FPGA model (local cause bit 10,
 * then chassis cause bit 2, each opened in its mask first), then poll
 * (readable), ioctl 216 (the event's kind), the status ioctl of that kind
 * (187 local, 122 chassis), its clear ioctl (188, 123), poll (quiet), and
 * the cause is reopened (190, 125). Each step is logged in the kernel log
 * as "cpldd: ...". Needs ravlet loaded and fpga plugged (before ravlet, as
 * on the board). Returns 0, or the negative errno of the first step that
 * failed (-EPROTO when a step answered something unexpected). */
int cpld_daemon_irq_cycle(sim::CpldFpga &fpga);

} // namespace ravlet_boot
