// The boot program's punt run: the forwarding manager stand-in serves
// pakvo's devices while a few packets go from the ASIC model to the
// platform daemon's quorp instance and back out of the ASIC.
#include "punt_demo.h"

#include <sim/kelbe_asic_pkt.h>
#include <sim/kernel.h>
#include <sim/soc_dma.h>
#include <sim/process.h>
#include <sim/user.h>
#include <sim/time.h>
#include <sim/vfs.h>
#include <sim/vorn_mgr.h>

#include <linux/types.h>
#include <linux/fcntl.h>

#include <vector>

namespace {

const char *const start_file = "/sys/class/pakvo/pakvo/vpktdrv/vpkt_start";
const unsigned punt_queue = 4;
const int kald = 0;

} // namespace

int punt_demo(FILE *out)
{
	auto blocks = sim::kelbe_asic_board_pkt();
	if (!sim::module_loaded("pakvo") || !sim::module_loaded("quorp") || blocks.empty())
		return 0;
	sim::KelbeAsicPkt &pkt = *blocks[0];
	auto receive = sim::module_fn<int (*)(int, u8 *, u32)>("quorp", "quorp_receive");
	auto send = sim::module_fn<int (*)(int, u32, const u8 *, u32)>("quorp", "quorp_send");
	u32 *stats = (u32 *)sim::module_symbol("pakvo", "vrif_stats");
	if (!receive || !send || !stats)
		return -1;

	if (sim::write_file(start_file, "1") != 1)
		return -1;
	sim::run_pending();

	sim::vorn::AsicHeader tx_hdr{};
	tx_hdr[0] = 0x5A;
	sim::vorn::Manager mgr(sim::vorn::default_policy(tx_hdr));
	if (mgr.open() != 0)
		return -1;

	const int n = 4;
	for (int i = 0; i < n; i++) {
		sim::KelbeAsicPkt::RxDesc d;
		d.data.assign(60 + 20 * i, (uint8_t)(0x10 + i));
		sim::KelbeAsicPkt::rx_header(d.hdr, d.data.size());
		d.hdr[0] = 0xA5;
		pkt.rx_inject(punt_queue, d);
	}
	sim::run_pending();
	sim::settle();
	int rx_served = mgr.serve();

	/* the daemon answers each packet it got */
	int delivered = 0, sent = 0, bytes = 0;
	std::vector<u8> buf(9216);
	int len;
	pkt.clear_wire();
	while ((len = receive(kald, buf.data(), (u32)buf.size())) >= 0) {
		delivered++;
		bytes += len;
		/* the manager took the ASIC's header off: this is the payload */
		if (send(kald, 0, buf.data(), (u32)len) == 1)
			sent++;
	}
	sim::soc_dma_clear_counts();
	int tx_served = mgr.serve();
	sim::run_pending();
	size_t wire = pkt.wire().size();
	sim::SocDmaCounts dma = sim::soc_dma_counts();

	fprintf(out, "punt: %d packet(s) from the ASIC, %d served by the manager, %d delivered "
		     "to KALD (%d bytes); %d sent back, %d served, %zu on the wire\n",
		n, rx_served, delivered, bytes, sent, tx_served, wire);
	fprintf(out, "punt: vrif from ASIC %u, to KALD %u, from KALD %u, to ASIC %u, "
		     "rx drops %u, tx drops %u, manager drops %u\n",
		stats[36], stats[25], stats[31], stats[29], stats[30], stats[38], stats[39]);
	/* the way back was coalesced by the SoC's DMA engine */
	std::string status = sim::cat("/proc/sys/vrif/dma_coalesce_status");
	std::string vrif = sim::cat("/sys/class/klif_rx/klif_rx/vrif/vrif_stats");
	size_t part = vrif.find("VRIF Coalesce stats:");
	fprintf(out, "punt: dma_coalesce_status %s, %lu DMA transfer(s), %lu completion(s)\n",
		status.empty() ? "(none)" : status.substr(0, status.find('\n')).c_str(), dma.copies,
		dma.callbacks);
	if (part != std::string::npos)
		fprintf(out, "%s", vrif.substr(part).c_str());
	mgr.close();

	/* a platform process reads the driver's version from /dev/pakvo, then
	 * the receive statistics of ASIC 0 */
	struct task_struct *zqd = sim::process_create("zqd");
	int version = -1;
	if (zqd) {
		{
			sim::ActAs as(zqd);
			int fd = sim::sys_open("/dev/pakvo", O_RDWR);
			uint32_t buf = sim::user_map(4096);
			if (fd >= 0 && sim::sys_ioctl(fd, 0x40084C21u, buf) == 0) {
				/* two big-endian words, as on the board */
				std::vector<uint8_t> v = sim::user_bytes(buf, 8);
				uint32_t major = (uint32_t)v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
				uint32_t minor = (uint32_t)v[4] << 24 | v[5] << 16 | v[6] << 8 | v[7];
				fprintf(out, "pakvo: version %u.%u\n", major, minor);
				version = (int)(major * 100 + minor);
			}
			if (fd >= 0)
				sim::sys_close(fd);
		}
		sim::process_end(zqd);
	}
	fprintf(out, "---- rx_asic0_stat ----\n%s",
		sim::cat("/sys/class/pakvo/pakvo/vpktdrv/asic0/rx_asic0_stat").c_str());
	bool by_dma = !sim::soc_dma_plugged() || dma.callbacks == (unsigned long)sent;
	return delivered == n && wire == (size_t)sent && sent == n && by_dma && version == 1 ? 0 : -1;
}
