#pragma once
/* Device register access. ioremap() of a physical range gives a cookie
 * that must never be dereferenced (it points into address space with no
 * access rights: a direct load or store crashes the test); every accessor
 * below takes the cookie to the hardware model registered at that
 * physical address, or to plain memory where no model is registered, and
 * every such access can be counted and logged (<sim/mmio.h>). On ordinary
 * kernel memory the accessors act on the memory itself.
 *
 * Byte orders: in_be16/32, out_be16/32, ioread16be/32be and iowrite16be/32be
 * are big-endian; readw/readl, writew/writel, in_le16/32, out_le16/32 and
 * ioread16/32 are little-endian (as on the board); the __raw_ accessors
 * use the CPU's own order (big-endian on the board, little-endian on the
 * host). */
#include <linux/types.h>
#include <linux/compiler.h>
#include <asm/page.h>
#include <asm/byteorder.h>

#ifdef __cplusplus
extern "C" {
#endif
u64 sim_mmio_read(const volatile void __iomem *addr, unsigned int width, int big_endian);
void sim_mmio_write(volatile void __iomem *addr, unsigned int width, int big_endian, u64 value);
void sim_memcpy_fromio(void *dst, const volatile void __iomem *src, size_t n);
void sim_memcpy_toio(volatile void __iomem *dst, const void *src, size_t n);
void sim_memset_io(volatile void __iomem *dst, int c, size_t n);

void __iomem *ioremap(phys_addr_t addr, unsigned long size);
void __iomem *ioremap_nocache(phys_addr_t addr, unsigned long size);
void __iomem *ioremap_wc(phys_addr_t addr, unsigned long size);
void __iomem *ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long flags);
void __iomem *__ioremap(phys_addr_t addr, unsigned long size, unsigned long flags);
void iounmap(volatile void __iomem *addr);
#ifdef __cplusplus
}
#endif

#define SIM_IO_BE 1
#define SIM_IO_LE 0
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define SIM_IO_NATIVE SIM_IO_BE
#else
#define SIM_IO_NATIVE SIM_IO_LE
#endif

/* Ordering of device accesses. Each accessor is already ordered against
 * the others; these keep the compiler from moving memory accesses across. */
#define iobarrier_rw() __asm__ __volatile__("" ::: "memory")
#define iobarrier_r() iobarrier_rw()
#define iobarrier_w() iobarrier_rw()
#define mmiowb() iobarrier_rw()

static inline u8 in_8(const volatile void __iomem *addr) { return (u8)sim_mmio_read(addr, 1, SIM_IO_BE); }
static inline void out_8(volatile void __iomem *addr, u8 val) { sim_mmio_write(addr, 1, SIM_IO_BE, val); }
static inline u16 in_be16(const volatile void __iomem *addr) { return (u16)sim_mmio_read(addr, 2, SIM_IO_BE); }
static inline void out_be16(volatile void __iomem *addr, u16 val) { sim_mmio_write(addr, 2, SIM_IO_BE, val); }
static inline u16 in_le16(const volatile void __iomem *addr) { return (u16)sim_mmio_read(addr, 2, SIM_IO_LE); }
static inline void out_le16(volatile void __iomem *addr, u16 val) { sim_mmio_write(addr, 2, SIM_IO_LE, val); }
static inline u32 in_be32(const volatile void __iomem *addr) { return (u32)sim_mmio_read(addr, 4, SIM_IO_BE); }
static inline void out_be32(volatile void __iomem *addr, u32 val) { sim_mmio_write(addr, 4, SIM_IO_BE, val); }
static inline u32 in_le32(const volatile void __iomem *addr) { return (u32)sim_mmio_read(addr, 4, SIM_IO_LE); }
static inline void out_le32(volatile void __iomem *addr, u32 val) { sim_mmio_write(addr, 4, SIM_IO_LE, val); }

static inline u8 readb(const volatile void __iomem *addr) { return in_8(addr); }
static inline u16 readw(const volatile void __iomem *addr) { return in_le16(addr); }
static inline u32 readl(const volatile void __iomem *addr) { return in_le32(addr); }
static inline void writeb(u8 val, volatile void __iomem *addr) { out_8(addr, val); }
static inline void writew(u16 val, volatile void __iomem *addr) { out_le16(addr, val); }
static inline void writel(u32 val, volatile void __iomem *addr) { out_le32(addr, val); }
#define readb_relaxed readb
#define readw_relaxed readw
#define readl_relaxed readl
#define writeb_relaxed writeb
#define writew_relaxed writew
#define writel_relaxed writel

static inline u8 __raw_readb(const volatile void __iomem *addr) { return (u8)sim_mmio_read(addr, 1, SIM_IO_NATIVE); }
static inline u16 __raw_readw(const volatile void __iomem *addr) { return (u16)sim_mmio_read(addr, 2, SIM_IO_NATIVE); }
static inline u32 __raw_readl(const volatile void __iomem *addr) { return (u32)sim_mmio_read(addr, 4, SIM_IO_NATIVE); }
static inline void __raw_writeb(u8 val, volatile void __iomem *addr) { sim_mmio_write(addr, 1, SIM_IO_NATIVE, val); }
static inline void __raw_writew(u16 val, volatile void __iomem *addr) { sim_mmio_write(addr, 2, SIM_IO_NATIVE, val); }
static inline void __raw_writel(u32 val, volatile void __iomem *addr) { sim_mmio_write(addr, 4, SIM_IO_NATIVE, val); }

static inline unsigned int ioread8(void __iomem *addr) { return in_8(addr); }
static inline unsigned int ioread16(void __iomem *addr) { return in_le16(addr); }
static inline unsigned int ioread16be(void __iomem *addr) { return in_be16(addr); }
static inline unsigned int ioread32(void __iomem *addr) { return in_le32(addr); }
static inline unsigned int ioread32be(void __iomem *addr) { return in_be32(addr); }
static inline void iowrite8(u8 val, void __iomem *addr) { out_8(addr, val); }
static inline void iowrite16(u16 val, void __iomem *addr) { out_le16(addr, val); }
static inline void iowrite16be(u16 val, void __iomem *addr) { out_be16(addr, val); }
static inline void iowrite32(u32 val, void __iomem *addr) { out_le32(addr, val); }
static inline void iowrite32be(u32 val, void __iomem *addr) { out_be32(addr, val); }

static inline void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t n) { sim_memcpy_fromio(dst, src, n); }
static inline void memcpy_toio(volatile void __iomem *dst, const void *src, size_t n) { sim_memcpy_toio(dst, src, n); }
static inline void memset_io(volatile void __iomem *dst, int c, size_t n) { sim_memset_io(dst, c, n); }

/* Kernel RAM only (see <asm/page.h>). */
static inline phys_addr_t virt_to_phys(const volatile void *addr) { return sim_virt_to_phys(addr); }
static inline void *phys_to_virt(phys_addr_t addr) { return sim_phys_to_virt(addr); }
/* Bus addresses of kernel RAM equal its physical addresses (the board's
 * PCI DRAM offset is 0). */
#define PCI_DRAM_OFFSET 0
static inline unsigned long virt_to_bus(const volatile void *addr) { return (unsigned long)(sim_virt_to_phys(addr) + PCI_DRAM_OFFSET); }
static inline void *bus_to_virt(unsigned long addr) { return sim_phys_to_virt(addr - PCI_DRAM_OFFSET); }
