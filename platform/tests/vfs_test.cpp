// The virtual file system as a process sees it: descriptors, read,
// write, seek, ioctl, poll and mmap on a character device, permissions of
// nodes, and the test-side helpers.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/file.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/poll.h>
#include <linux/wait.h>
#include <linux/mm.h>
#include <linux/uaccess.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/task_hooks.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

/* ---- a character device: a 64-byte memory with a readiness flag ---- */

struct echo_dev {
	// Embedded by value, so that echo_open can get from the inode's cdev pointer back to the
	// enclosing echo_dev with container_of.
	struct cdev cdev;
	char data[64];
	// Number of valid bytes in data. Reads stop here; a write can raise it, and ECHO_SET sets it
	// outright, capped at 64.
	size_t len;
	// Read by echo_poll. Setting it wakes nobody: a test with a sleeping poller must also wake wq
	// afterwards.
	int ready;
	wait_queue_head_t wq;
	// Both count struct files, not descriptors: a dup adds no open, and the release comes when the
	// last holder of the file lets go.
	int opens, releases;
	int mmaps;
	unsigned long last_vm_start, last_vm_end, last_pgoff;
};
// One instance shared by the whole fixture; SetUp zeroes it, so counts and contents do not carry
// over from one test to the next.
echo_dev echo;

#define ECHO_SET _IOW('e', 1, struct echo_arg)
#define ECHO_GET _IOR('e', 2, struct echo_arg)
// Has no case in echo_ioctl on purpose, to reach its default branch.
#define ECHO_UNKNOWN_TO_DRIVER _IO('e', 3)
struct echo_arg {
	u32 a;
	u32 b;
};

int echo_open(struct inode *inode, struct file *file)
{
	// Works because echo.cdev is the object given to cdev_add. The other file operations take the
	// device from private_data, so this must run before them.
	echo_dev *d = container_of(inode->i_cdev, echo_dev, cdev);
	d->opens++;
	file->private_data = d;
	return 0;
}

int echo_release(struct inode *, struct file *file)
{
	static_cast<echo_dev *>(file->private_data)->releases++;
	return 0;
}

// The helper copies from *ppos up to d->len, advances *ppos and returns the bytes copied. With len
// 11 and position 6, a read of 32 gives 5, and the next one gives 0.
ssize_t echo_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	echo_dev *d = static_cast<echo_dev *>(file->private_data);
	return simple_read_from_buffer(buf, count, ppos, d->data, d->len);
}

ssize_t echo_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	echo_dev *d = static_cast<echo_dev *>(file->private_data);
	ssize_t n = simple_write_to_buffer(d->data, sizeof(d->data), ppos, buf, count);
	// The length only grows here: writing 2 bytes at position 0 over 11 valid ones leaves *ppos at
	// 2 and len at 11. A failed write gives a negative n and must leave len alone.
	if (n > 0 && (size_t)*ppos > d->len)
		d->len = *ppos;
	return n;
}

long echo_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	echo_dev *d = static_cast<echo_dev *>(file->private_data);
	struct echo_arg a;
	switch (cmd) {
	case ECHO_SET:
		if (copy_from_user(&a, (void __user *)arg, sizeof(a)))
			return -EFAULT;
		// Capped so that len stays within data; echo_read trusts it as the end of the buffer.
		d->len = a.a < sizeof(d->data) ? a.a : sizeof(d->data);
		// The second field comes back as the result of the call, which shows that the whole
		// structure arrived: {7, 42} sets len to 7 and returns 42.
		return a.b;
	case ECHO_GET:
		a.a = (u32)d->len;
		a.b = 0xBEEF;
		return copy_to_user((void __user *)arg, &a, sizeof(a)) ? -EFAULT : 0;
	default:
		// The kernel-internal code for a command the driver does not know. The caller in user
		// space must see -ENOTTY instead, which IoctlWithUserBuffers checks.
		return -ENOIOCTLCMD;
	}
}

unsigned int echo_poll(struct file *file, poll_table *wait)
{
	echo_dev *d = static_cast<echo_dev *>(file->private_data);
	// Joins the queue before ready is looked at. In the other order a wake-up between the check
	// and the joining would be lost and the poller would sleep on.
	poll_wait(file, &d->wq, wait);
	return d->ready ? POLLIN | POLLRDNORM : 0;
}

// Maps no pages; it only records the area it was given, so that MmapHoldsTheFile can compare it
// with what the caller asked for.
int echo_mmap(struct file *file, struct vm_area_struct *vma)
{
	echo_dev *d = static_cast<echo_dev *>(file->private_data);
	d->mmaps++;
	d->last_vm_start = vma->vm_start;
	d->last_vm_end = vma->vm_end;
	d->last_pgoff = vma->vm_pgoff;
	return 0;
}

const struct file_operations echo_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = echo_read,
	.write = echo_write,
	.poll = echo_poll,
	.unlocked_ioctl = echo_ioctl,
	.mmap = echo_mmap,
	.open = echo_open,
	.release = echo_release,
};

/* Operations that only count opens (for cdevs outside echo_dev). */
int plain_opens;
// Leaves private_data alone: these cdevs do not sit inside an echo_dev, so the container_of of
// echo_open would yield a wrong address here.
int plain_open(struct inode *, struct file *)
{
	plain_opens++;
	return 0;
}
const struct file_operations plain_fops = {
	.owner = nullptr,
	.open = plain_open,
};

/* The device bound to a region, with a class and node /dev/echo0. */
class EchoDevice : public ::testing::Test {
protected:
	// The order matters: memset would wipe an initialised cdev or queue head, so it comes first,
	// and the node is made last, when an open through it can already find the driver.
	void SetUp() override
	{
		memset(&echo, 0, sizeof(echo));
		init_waitqueue_head(&echo.wq);
		// Reserves two minors, while cdev_add below binds just the first. Minor 1 is thus a
		// reserved number without a driver, which NodeOfTheClassDevice uses.
		ASSERT_EQ(alloc_chrdev_region(&devt, 0, 2, "echo"), 0);
		cdev_init(&echo.cdev, &echo_fops);
		ASSERT_EQ(cdev_add(&echo.cdev, devt, 1), 0);
		cls = class_create(THIS_MODULE, "echo");
		ASSERT_FALSE(IS_ERR(cls));
		node = device_create(cls, nullptr, devt, nullptr, "echo%d", 0);
		ASSERT_FALSE(IS_ERR(node));
	}
	// Undoes SetUp backwards. Descriptors left open by a test are closed first, so that
	// echo_release runs while the device is still registered.
	void TearDown() override
	{
		sim::close_all_fds();
		device_destroy(cls, devt);
		class_destroy(cls);
		cdev_del(&echo.cdev);
		unregister_chrdev_region(devt, 2);
		EXPECT_FALSE(sim::exists("/dev/echo0"));
	}
	/* user memory of the test process holding bytes */
	uint32_t ubuf(const std::string &s, size_t room = 0)
	{
		// Pads with zero bytes up to room, and the max keeps a smaller room from cutting the text.
		// ubuf("", 32) gives 32 zero bytes to read into.
		std::string b = s;
		b.resize(std::max(s.size(), room));
		return sim::user_alloc(b.data(), b.size());
	}
	std::string ustr(uint32_t a, size_t n)
	{
		std::string s(n, '\0');
		// EXPECT rather than ASSERT, since the fatal form returns without a value and cannot stand
		// in a function that returns a string.
		EXPECT_TRUE(sim::user_read(a, s.data(), n));
		return s;
	}

	dev_t devt = 0;
	struct class_ *cls = nullptr;
	struct device *node = nullptr;
};

TEST(DeviceNumbers, SplitTwelveTwenty)
{
	// The major sits above 20 bits of minor: 10 << 20 is 0x00A00000, and minor 13 adds 0xD.
	EXPECT_EQ(MKDEV(10, 13), 0x00A0000Du);
	EXPECT_EQ(MAJOR(MKDEV(4095, 0xFFFFF)), 4095u);
	EXPECT_EQ(MINOR(MKDEV(4095, 0xFFFFF)), 0xFFFFFu);
}

TEST(DeviceNumbers, RegionsAreExclusive)
{
	dev_t a, b;
	ASSERT_EQ(alloc_chrdev_region(&a, 0, 4, "first"), 0);
	ASSERT_EQ(alloc_chrdev_region(&b, 0, 4, "second"), 0);
	EXPECT_NE(MAJOR(a), MAJOR(b));
	EXPECT_LT(MAJOR(a), 255u);
	/* a fixed region over numbers that are taken */
	EXPECT_EQ(register_chrdev_region(MKDEV(MAJOR(a), 3), 2, "overlap"), -EBUSY);
	// Regions are kept apart by minor too, not just by major: a holds minors 0 to 3, so 3 to 4
	// collides while 4 to 5 fits beside it.
	EXPECT_EQ(register_chrdev_region(MKDEV(MAJOR(a), 4), 2, "beside"), 0);
	unregister_chrdev_region(MKDEV(MAJOR(a), 4), 2);
	unregister_chrdev_region(a, 4);
	/* given back: taken again */
	EXPECT_EQ(register_chrdev_region(MKDEV(MAJOR(a), 3), 2, "again"), 0);
	unregister_chrdev_region(MKDEV(MAJOR(a), 3), 2);
	unregister_chrdev_region(b, 4);
}

TEST(DeviceNumbers, RegisterChrdevBindsOperations)
{
	plain_opens = 0;
	// Major 0 asks for a free one, which is the positive return value. The second call names that
	// major and must find it taken.
	int major = register_chrdev(0, "legacy", &plain_fops);
	ASSERT_GT(major, 0);
	EXPECT_EQ(register_chrdev(major, "legacy2", &plain_fops), -EBUSY);
	ASSERT_EQ(sim::mknod("/dev/legacy5", 0600, major, 5), 0);
	int fd = sim::sys_open("/dev/legacy5", O_RDONLY);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(plain_opens, 1);
	sim::sys_close(fd);
	unregister_chrdev(major, "legacy");
	// The node outlives the driver, so the path is still found and the error is -ENXIO, not
	// -ENOENT. The open count stays at 1.
	EXPECT_EQ(sim::sys_open("/dev/legacy5", O_RDONLY), -ENXIO);
	EXPECT_EQ(plain_opens, 1);
	sim::unlink("/dev/legacy5");
	EXPECT_FALSE(sim::exists("/dev/legacy5"));
}

TEST(DeviceNumbers, CdevAddFails)
{
	struct cdev a, b;
	cdev_init(&a, &plain_fops);
	cdev_init(&b, &plain_fops);
	// Binds minors 0 to 3 of major 200, so minor 3 is refused for b below and minor 4 is free.
	ASSERT_EQ(cdev_add(&a, MKDEV(200, 0), 4), 0);
	/* numbers already bound to another cdev */
	EXPECT_EQ(cdev_add(&b, MKDEV(200, 3), 1), -EBUSY);
	EXPECT_EQ(cdev_add(&b, MKDEV(200, 4), 1), 0);
	cdev_del(&b);
	/* an injected failure, as an exhausted kernel would give */
	cdev_init(&b, &plain_fops);
	// Arms one failure for the named function. The pending count of 0 after the call shows that
	// cdev_add used it up and later calls are unaffected.
	sim::vfs_fail("cdev_add", -ENOMEM);
	EXPECT_EQ(cdev_add(&b, MKDEV(201, 0), 1), -ENOMEM);
	EXPECT_EQ(sim::vfs_fail_pending(), 0);
	/* deleting the cdev whose add failed leaves the other binding alone */
	cdev_del(&b);
	ASSERT_EQ(sim::mknod("/dev/cdevtest", 0600, 200, 1), 0);
	plain_opens = 0;
	int fd = sim::sys_open("/dev/cdevtest", O_RDONLY);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(plain_opens, 1);
	sim::sys_close(fd);
	cdev_del(&a);
	// Once a is deleted nothing answers for minor 1, though its node still exists.
	EXPECT_EQ(sim::sys_open("/dev/cdevtest", O_RDONLY), -ENXIO);
	sim::unlink("/dev/cdevtest");
}

TEST_F(EchoDevice, NodeOfTheClassDevice)
{
	sim::Stat st;
	ASSERT_EQ(sim::stat("/dev/echo0", &st), 0);
	EXPECT_EQ(st.type, 'c');
	EXPECT_EQ(st.mode, 0600u); /* the default without a devnode callback */
	EXPECT_EQ(st.uid, 0u);
	EXPECT_EQ(st.major, MAJOR(devt));
	EXPECT_EQ(st.minor, 0u);
	/* a number with no cdev behind it */
	ASSERT_EQ(sim::mknod("/dev/echo1", 0600, MAJOR(devt), 1), 0);
	// The region covers minor 1 but no cdev was added for it, so the node can be made and not
	// opened.
	EXPECT_EQ(sim::sys_open("/dev/echo1", O_RDWR), -ENXIO);
	sim::unlink("/dev/echo1");
	EXPECT_EQ(sim::sys_open("/dev/nothing", O_RDWR), -ENOENT);
	// O_CREAT does not make files in this directory: the missing name gives -EACCES instead of
	// -ENOENT.
	EXPECT_EQ(sim::sys_open("/dev/nothing", O_RDWR | O_CREAT, 0600), -EACCES);
	EXPECT_EQ(sim::sys_open("/dev/echo0/x", O_RDWR), -ENOTDIR);
}

TEST_F(EchoDevice, ReadWriteSeekThroughUserMemory)
{
	int fd = sim::sys_open("/dev/echo0", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(echo.opens, 1);
	EXPECT_EQ(sim::fd_file(fd)->private_data, &echo);

	uint32_t in = ubuf("hello world");
	EXPECT_EQ(sim::sys_write(fd, in, 11), 11);
	EXPECT_EQ(sim::sys_lseek(fd, 0, SEEK_CUR), 11);
	EXPECT_EQ(sim::sys_lseek(fd, 6, SEEK_SET), 6);
	uint32_t out = ubuf("", 32);
	// Asks for 32 bytes and gets the 5 between position 6 and the end of the data at 11.
	EXPECT_EQ(sim::sys_read(fd, out, 32), 5);
	EXPECT_EQ(ustr(out, 5), "world");
	EXPECT_EQ(sim::sys_read(fd, out, 32), 0);
	EXPECT_EQ(sim::sys_pread(fd, out, 5, 0), 5);
	EXPECT_EQ(ustr(out, 5), "hello");
	EXPECT_EQ(sim::sys_lseek(fd, 0, SEEK_CUR), 11) << "pread keeps the position";
	EXPECT_EQ(sim::sys_lseek(fd, -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(sim::sys_lseek(fd, 0, 7), -EINVAL);

	/* a buffer that is not the process's memory */
	EXPECT_EQ(sim::sys_lseek(fd, 0, SEEK_SET), 0);
	// The seek back to 0 matters: at the end of the data the read would return 0 without touching
	// the buffer, and the bad address would go unnoticed.
	EXPECT_EQ(sim::sys_read(fd, 0x10, 4), -EFAULT);
	EXPECT_EQ(sim::sys_read(fd, 0xC0000000u, 4), -EFAULT);

	EXPECT_EQ(sim::sys_close(fd), 0);
	EXPECT_EQ(echo.releases, 1);
	EXPECT_EQ(sim::sys_close(fd), -EBADF);
	EXPECT_EQ(sim::sys_read(fd, out, 1), -EBADF);

	/* the same through the board's system-call table, path in user memory */
	long ufd = sim_syscall(5, sim::user_string("/dev/echo0"), O_RDONLY, 0, 0, 0, 0);
	ASSERT_GE(ufd, 0);
	// Call 5 opened the node, 3 reads and 6 closes. The new file starts at position 0, and the
	// bytes written earlier are still in the device.
	EXPECT_EQ(sim_syscall(3, ufd, out, 5, 0, 0, 0), 5);
	EXPECT_EQ(ustr(out, 5), "hello");
	EXPECT_EQ(sim_syscall(6, ufd, 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(sim_syscall(5, 0x10, O_RDONLY, 0, 0, 0, 0), -EFAULT);
}

TEST_F(EchoDevice, AccessModeOfTheDescriptor)
{
	int ro = sim::sys_open("/dev/echo0", O_RDONLY);
	int wo = sim::sys_open("/dev/echo0", O_WRONLY);
	ASSERT_GE(ro, 0);
	ASSERT_GE(wo, 0);
	uint32_t b = ubuf("abc");
	// The driver offers both read and write, so these refusals have to come from the mode the
	// descriptor was opened with.
	EXPECT_EQ(sim::sys_write(ro, b, 3), -EBADF);
	EXPECT_EQ(sim::sys_read(wo, b, 3), -EBADF);
	// Both access bits set at once is no valid mode. The count of 2 below shows that the driver
	// was not called for it.
	EXPECT_EQ(sim::sys_open("/dev/echo0", 3), -EINVAL);
	EXPECT_EQ(echo.opens, 2);
}

TEST_F(EchoDevice, DescriptorsAreReusedLowestFirst)
{
	int a = sim::sys_open("/dev/echo0", O_RDONLY);
	int b = sim::sys_open("/dev/echo0", O_RDONLY);
	int c = sim::sys_open("/dev/echo0", O_RDONLY);
	ASSERT_EQ(b, a + 1);
	ASSERT_EQ(c, b + 1);
	sim::sys_close(b);
	EXPECT_EQ(echo.releases, 1);
	EXPECT_EQ(sim::sys_open("/dev/echo0", O_RDONLY), b);
	// The new descriptor is c + 1 because b was taken again just above, which leaves no gap below
	// c.
	int d = sim::sys_dup(a);
	EXPECT_EQ(d, c + 1);
	EXPECT_EQ(sim::fd_file(d), sim::fd_file(a));
	sim::sys_close(a);
	EXPECT_EQ(echo.releases, 1) << "the duplicate still holds the file";
	sim::sys_close(d);
	EXPECT_EQ(echo.releases, 2);
	// What remains is the reopened b and c; TearDown closes them.
	EXPECT_EQ(sim::open_fds(), 2);
}

TEST_F(EchoDevice, EndOfProcessClosesItsFiles)
{
	struct task_struct *p = sim::process_create("daemon", false);
	ASSERT_NE(p, nullptr);
	{
		sim::ActAs as(p);
		/* a node of mode 0600 owned by root */
		EXPECT_EQ(sim::sys_open("/dev/echo0", O_RDONLY), -EACCES);
	}
	// Descriptor 0 shows that the refused open in the other process took no slot in this table.
	ASSERT_EQ(sim::sys_open("/dev/echo0", O_RDONLY), 0);
	struct task_struct *q = sim::process_create("root-daemon", true);
	{
		sim::ActAs as(q);
		EXPECT_EQ(sim::sys_open("/dev/echo0", O_RDONLY), 0) << "each process has its own table";
		EXPECT_EQ(sim::sys_open("/dev/echo0", O_RDONLY), 1);
	}
	// One open by the test process and two by q; the refused one never reached echo_open. Ending q
	// must release its two and leave the test's own file open.
	EXPECT_EQ(echo.opens, 3);
	sim::process_end(q);
	EXPECT_EQ(echo.releases, 2);
}

TEST_F(EchoDevice, IoctlWithUserBuffers)
{
	int fd = sim::sys_open("/dev/echo0", O_RDWR);
	ASSERT_GE(fd, 0);
	struct echo_arg in = {7, 42};
	uint32_t ua = sim::user_alloc(&in, sizeof(in));
	EXPECT_EQ(sim::sys_ioctl(fd, ECHO_SET, ua), 42);
	EXPECT_EQ(echo.len, 7u);
	struct echo_arg out = {};
	uint32_t ub = sim::user_alloc(&out, sizeof(out));
	EXPECT_EQ(sim::sys_ioctl(fd, ECHO_GET, ub), 0);
	ASSERT_TRUE(sim::user_read(ub, &out, sizeof(out)));
	EXPECT_EQ(out.a, 7u);
	EXPECT_EQ(out.b, 0xBEEFu);
	/* a structure running into an unmapped page */
	uint32_t pages = sim::user_map(8192);
	ASSERT_EQ(sim::user_unmap(pages + 4096, 4096), 0);
	// The structure starts 4 bytes before the hole: its first field lies in mapped memory and the
	// second does not. A check of the start address alone would miss it.
	EXPECT_EQ(sim::sys_ioctl(fd, ECHO_GET, pages + 4096 - 4), -EFAULT);
	EXPECT_EQ(sim::sys_ioctl(fd, ECHO_UNKNOWN_TO_DRIVER, 0), -ENOTTY);
	/* non-blocking mode through the generic ioctl (PowerPC FIONBIO) */
	int on = 1;
	uint32_t uon = sim::user_alloc(&on, sizeof(on));
	EXPECT_EQ(sim::sys_ioctl(fd, _IOW('f', 126, int), uon), 0);
	// echo_ioctl has no case for this command, so success means that it was handled before the
	// driver was asked.
	EXPECT_TRUE(sim::fd_file(fd)->f_flags & O_NONBLOCK);
	EXPECT_TRUE(sim::sys_fcntl(fd, F_GETFL, 0) & O_NONBLOCK);
	EXPECT_EQ(sim::sys_fcntl(fd, F_SETFL, 0), 0);
	EXPECT_FALSE(sim::fd_file(fd)->f_flags & O_NONBLOCK);
}

TEST_F(EchoDevice, PollSleepsUntilWoken)
{
	int fd = sim::sys_open("/dev/echo0", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN, 0), 0);
	echo.ready = 1;
	// echo_poll reports POLLIN and POLLRDNORM; only the requested bit may come back.
	EXPECT_EQ(sim::poll_fd(fd, POLLIN, 0), POLLIN);
	EXPECT_EQ(sim::poll_fd(fd, POLLOUT, 0), 0) << "only asked events are reported";
	echo.ready = 0;

	// A value poll does not return, so that "still asleep" differs from a result of 0. Atomic,
	// since the poller thread writes it while the test reads it.
	std::atomic<int> result{-1000};
	struct task_struct *p = sim::test_process();
	sim::ProcessThread poller(p, [&] { result = sim::poll_fd(fd, POLLIN, -1); });
	sim::settle();
	EXPECT_EQ(result.load(), -1000) << "the poller must sleep while nothing is ready";
	// ready must be set before the wake-up. A poller woken first would find nothing, sleep again
	// without a timeout, and the join would hang.
	echo.ready = 1;
	wake_up_interruptible(&echo.wq);
	poller.join();
	EXPECT_EQ(result.load(), POLLIN);
	EXPECT_FALSE(waitqueue_active(&echo.wq)) << "the poll left an entry on the queue";
}

TEST_F(EchoDevice, PollTimesOutOnSimulatedTime)
{
	int fd = sim::sys_open("/dev/echo0", O_RDONLY);
	ASSERT_GE(fd, 0);
	unsigned long before = sim::jiffies_now();
	EXPECT_EQ(sim::poll_fd(fd, POLLIN, 100), 0);
	unsigned long waited = sim::jiffies_now() - before;
	// 100 ms are expected to take 25 jiffies, 4 ms each, with up to two more for rounding.
	EXPECT_GE(waited, 25u);
	EXPECT_LE(waited, 27u);
	/* a wake-up of the hardware before the timeout ends the wait */
	before = sim::jiffies_now();
	// 40 ms are 10 jiffies, well under the bound of 20 below and far from the 250 that the full
	// timeout of 1000 ms would take.
	sim::hw_event_after_ns(40000000ULL, [] {
		echo.ready = 1;
		wake_up_interruptible(&echo.wq);
	});
	EXPECT_EQ(sim::poll_fd(fd, POLLIN, 1000), POLLIN);
	EXPECT_LT(sim::jiffies_now() - before, 20u);
	/* a descriptor that is not open */
	EXPECT_EQ(sim::poll_fd(fd + 5, POLLIN, 0), POLLNVAL);
}

TEST_F(EchoDevice, MmapHoldsTheFile)
{
	int fd = sim::sys_open("/dev/echo0", O_RDWR);
	ASSERT_GE(fd, 0);
	// The offset is given in bytes and reaches the driver in pages: 4096 becomes a vm_pgoff of 1.
	long addr = sim::sys_mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096);
	ASSERT_GT(addr, 0);
	EXPECT_EQ(echo.mmaps, 1);
	EXPECT_EQ(echo.last_vm_start, (unsigned long)addr);
	EXPECT_EQ(echo.last_vm_end - echo.last_vm_start, 8192u);
	EXPECT_EQ(echo.last_pgoff, 1u);
	vm_area_struct *vma = sim::user_find_vma((uint32_t)addr);
	ASSERT_NE(vma, nullptr);
	EXPECT_EQ(vma->vm_file, sim::fd_file(fd));
	sim::sys_close(fd);
	EXPECT_EQ(echo.releases, 0) << "the mapping keeps the file open";
	EXPECT_EQ(sim::user_unmap((uint32_t)addr, 8192), 0);
	EXPECT_EQ(echo.releases, 1);

	int ro = sim::sys_open("/dev/echo0", O_RDONLY);
	// A shared writable mapping would write to the file, so it needs a descriptor open for
	// writing. The next two fail on an offset off a page boundary and on a zero length.
	EXPECT_EQ(sim::sys_mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0), -EACCES);
	EXPECT_EQ(sim::sys_mmap(0, 4096, PROT_READ, MAP_SHARED, ro, 100), -EINVAL);
	EXPECT_EQ(sim::sys_mmap(0, 0, PROT_READ, MAP_SHARED, ro, 0), -EINVAL);
	EXPECT_EQ(echo.mmaps, 1);
}

TEST_F(EchoDevice, KernelSideOpenAndWrite)
{
	struct file *f = filp_open("/dev/echo0", O_RDWR, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(kernel_write(f, "kernel", 6, 0), 6);
	char buf[8] = {};
	// Asks for 8 bytes and gets the 6 written. The rest of the zeroed buffer ends the string for
	// the comparison.
	EXPECT_EQ(kernel_read(f, 0, buf, sizeof(buf)), 6);
	EXPECT_STREQ(buf, "kernel");
	filp_close(f, nullptr);
	EXPECT_EQ(echo.releases, 1);
	EXPECT_EQ(PTR_ERR(filp_open("/dev/none", O_RDONLY, 0)), -ENOENT);
}

TEST(Tree, HelpersSeeTheSameFiles)
{
	EXPECT_TRUE(sim::exists("/dev"));
	EXPECT_TRUE(sim::exists("/proc"));
	EXPECT_TRUE(sim::exists("/sys/devices"));
	EXPECT_TRUE(sim::exists("/proc/sys/kernel"));
	auto top = sim::list_dir("/");
	EXPECT_NE(std::find(top.begin(), top.end(), "sys"), top.end());
	sim::Stat st;
	EXPECT_EQ(sim::stat("/sys/../proc/./sys", &st), 0);
	EXPECT_EQ(st.type, 'd');
	EXPECT_EQ(st.mode, 0555u);
	EXPECT_EQ(sim::stat("/no/such", &st), -ENOENT);
	/* a directory opens for reading only and is not a file to read */
	int fd = sim::sys_open("/proc", O_RDONLY);
	ASSERT_GE(fd, 0);
	uint32_t b = sim::user_map(4096);
	EXPECT_EQ(sim::sys_read(fd, b, 10), -EISDIR);
	sim::sys_close(fd);
	EXPECT_EQ(sim::sys_open("/proc", O_WRONLY), -EISDIR);
	EXPECT_EQ(sim::write_file("/proc", "x"), -EISDIR);
	// cat gives the same empty string for a missing file as for an empty one; a test that must
	// tell them apart needs exists or stat.
	EXPECT_EQ(sim::cat("/no/such"), "");
}

} // namespace
