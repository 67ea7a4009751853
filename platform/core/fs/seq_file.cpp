// Sequential files: read and seek over records that start/next/stop/show
// callbacks print into a buffer. A record that does not fit is printed
// again into a buffer twice as large; a record is never split between
// two generations, only between two reads.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>
#include <linux/list.h>
#include <asm/page.h>

#include <cstdarg>
#include <cstring>

namespace {

// A full buffer stands for "did not fit", so a record must leave one spare byte: with 4096 bytes,
// a record of 4095 is accepted and one of 4096 is printed again.
bool overflowed(struct seq_file *m)
{
	return m->count == m->size;
}

void set_overflow(struct seq_file *m)
{
	// The mark lasts for the rest of show: later prints find no room and add nothing, so a
	// callback may ignore their results.
	m->count = m->size;
}

int grow(struct seq_file *m)
{
	// The old text is dropped, not copied, so callers run start and show again. On failure buf
	// stays null, and alloc_buf begins again at one page.
	kfree(m->buf);
	m->size <<= 1;
	m->buf = (char *)kmalloc(m->size, GFP_KERNEL);
	m->count = 0;
	m->from = 0;
	return m->buf ? 0 : -ENOMEM;
}

/* A page of buffer for the first record printed. */
int alloc_buf(struct seq_file *m)
{
	if (m->buf)
		return 0;
	m->size = PAGE_SIZE;
	m->buf = (char *)kmalloc(m->size, GFP_KERNEL);
	return m->buf ? 0 : -ENOMEM;
}

/* Brings the records to byte offset: the record that holds it is left in
 * the buffer with the bytes before offset consumed. */
int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	loff_t index = 0;
	m->index = 0;
	m->count = 0;
	m->from = 0;
	if (!offset)
		return 0;
	if (alloc_buf(m))
		return -ENOMEM;
	void *p = m->op->start(m, &index);
	int err = 0;
	while (p) {
		if (IS_ERR(p)) {
			err = (int)PTR_ERR(p);
			break;
		}
		m->count = 0;
		int ret = m->op->show(m, p);
		if (ret < 0) {
			err = ret;
			break;
		}
		// A positive result from show means skip: the text is dropped and takes up no bytes of the
		// offset.
		if (ret > 0)
			m->count = 0;
		if (overflowed(m)) {
			// stop comes before grow because the allocation may sleep. next has not run, so index
			// still names this record and start returns to it.
			m->op->stop(m, p);
			err = grow(m);
			if (err)
				return err;
			p = m->op->start(m, &index);
			continue;
		}
		// next runs before the test below because m->index must name the record after the buffered
		// one, or the following read would print it twice.
		p = m->op->next(m, p, &index);
		if (pos + (loff_t)m->count > offset) {
			// With 10-byte records and offset 25, two records bring pos to 20; the third leaves
			// from at 5 and count at 5.
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += m->count;
		m->count = 0;
		m->index = index;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return err;
}

} // namespace

extern "C" int seq_open(struct file *file, const struct seq_operations *op)
{
	// Zeroed memory gives read_pos 0 and no buffer; the buffer comes with the first read. op is
	// kept by pointer and must outlive the open file.
	struct seq_file *m = (struct seq_file *)kzalloc(sizeof(*m), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	mutex_init(&m->lock);
	m->op = op;
	file->private_data = m;
	file->f_version = 0;
	/* writes through a sequential file make no sense at an offset */
	file->f_mode &= ~FMODE_PWRITE;
	return 0;
}

extern "C" ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	size_t copied = 0;
	int err = 0;
	mutex_lock(&m->lock);
	// read_pos is the offset that index and the buffer stand for. A different offset is reached by
	// printing the records again from the first.
	if (*ppos != m->read_pos) {
		err = traverse(m, *ppos);
		if (err) {
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			m->from = 0;
			goto done;
		}
		m->read_pos = *ppos;
	}
	err = alloc_buf(m);
	if (err)
		goto done;
	/* what an earlier read left */
	if (m->count) {
		size_t n = min(m->count, size);
		if (copy_to_user(buf, m->buf + m->from, n)) {
			err = -EFAULT;
			goto done;
		}
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
	}
	if (size) {
		/* Records are gathered between start and stop, and copied out
		 * only after stop: start may enter a section that must not
		 * sleep (an RCU read side, a spinlock), and a user copy can. */
		loff_t pos = m->index;
		m->count = 0;
		m->from = 0;
		void *p = m->op->start(m, &pos);
		while (p) {
			if (IS_ERR(p)) {
				err = (int)PTR_ERR(p);
				break;
			}
			size_t before = m->count;
			int ret = m->op->show(m, p);
			if (ret < 0) {
				err = ret;
				break;
			}
			if (ret > 0)
				m->count = before;
			if (overflowed(m)) {
				// m->index moves on only after a record is accepted, so it still names this one
				// and dropping the text loses nothing.
				m->count = before;
				/* the records gathered go first; this one comes
				 * with the next read */
				if (before)
					break;
				/* one record larger than the buffer: a bigger one */
				m->op->stop(m, p);
				err = grow(m);
				if (err) {
					p = nullptr;
					goto done;
				}
				p = m->op->start(m, &pos);
				continue;
			}
			loff_t next = pos;
			p = m->op->next(m, p, &next);
			pos = next;
			m->index = pos;
			if (m->count >= size)
				break;
		}
		m->op->stop(m, p);
		// The last record may run past the request: with size 100 and 40-byte records, three are
		// gathered, 100 bytes go out and 20 stay for the next read.
		size_t n = min(m->count, size);
		if (n && copy_to_user(buf, m->buf, n)) {
			m->count = 0;
			err = -EFAULT;
		} else {
			m->from = n;
			m->count -= n;
			copied += n;
		}
	}
done:
	if (copied) {
		*ppos += copied;
		// Moving both positions together lets the next sequential read skip traverse.
		m->read_pos += copied;
	}
	mutex_unlock(&m->lock);
	// An error that follows copied bytes is not reported by this call.
	return copied ? (ssize_t)copied : err;
}

extern "C" loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	loff_t ret = -EINVAL;
	mutex_lock(&m->lock);
	switch (whence) {
	case SEEK_CUR:
		// SEEK_CUR becomes an absolute offset and shares the code below; SEEK_END ends in -EINVAL.
		offset += file->f_pos;
		/* fall through */
	case SEEK_SET:
		if (offset < 0)
			break;
		ret = offset;
		if (offset != m->read_pos) {
			int err = traverse(m, offset);
			if (err) {
				file->f_pos = 0;
				m->read_pos = 0;
				m->index = 0;
				m->count = 0;
				m->from = 0;
				ret = err;
				break;
			}
			m->read_pos = offset;
		}
		file->f_pos = offset;
		break;
	default:
		break;
	}
	mutex_unlock(&m->lock);
	return ret;
}

extern "C" int seq_release(struct inode *, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	if (m) {
		kfree(m->buf);
		kfree(m);
	}
	file->private_data = nullptr;
	return 0;
}

extern "C" void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	// Allocated before seq_open, so a failure there has just this block to free.
	// seq_release_private frees it later.
	void *priv = kzalloc(psize, GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(file, op)) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)file->private_data)->private_data = priv;
	return priv;
}

extern "C" int seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	return __seq_open_private(file, op, psize) ? 0 : -ENOMEM;
}

extern "C" int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	if (m) {
		kfree(m->private_data);
		m->private_data = nullptr;
	}
	return seq_release(inode, file);
}

/* ---- one-record files ---- */

static void *single_start(struct seq_file *, loff_t *pos)
{
	return *pos == 0 ? SEQ_START_TOKEN : nullptr;
}

static void *single_next(struct seq_file *, void *, loff_t *pos)
{
	// Position 1 makes single_start return null, so a read after the record reports the end.
	++*pos;
	return nullptr;
}

static void single_stop(struct seq_file *, void *) {}

extern "C" int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	// The operations table is built per open because show differs. The file must be closed with
	// single_release, since seq_release does not free op.
	struct seq_operations *op = (struct seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL);
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int res = seq_open(file, op);
	if (res) {
		kfree(op);
		return res;
	}
	((struct seq_file *)file->private_data)->private_data = data;
	return 0;
}

extern "C" int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
				size_t size)
{
	char *buf = (char *)kmalloc(size, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		kfree(buf);
		return ret;
	}
	struct seq_file *m = (struct seq_file *)file->private_data;
	m->buf = buf;
	m->size = size;
	return 0;
}

extern "C" int single_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	// op is read first because seq_release frees m.
	const struct seq_operations *op = m ? m->op : nullptr;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}

/* ---- printing into the record ---- */

extern "C" int seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
		// vsnprintf returns the full length even when it cut the text, so the sum shows a bad fit:
		// in 4096 bytes, count 4090 plus 5 is accepted and plus 6 is refused.
		if (len >= 0 && m->count + len < m->size) {
			m->count += len;
			return 0;
		}
	}
	set_overflow(m);
	return -1;
}

extern "C" int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = seq_vprintf(m, fmt, args);
	va_end(args);
	return ret;
}


extern "C" int seq_putc(struct seq_file *m, char c)
{
	// Taking the last byte returns 0, yet count then equals size and the reader prints the record
	// again.
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return 0;
	}
	return -1;
}

extern "C" int seq_write(struct seq_file *m, const void *data, size_t len)
{
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return 0;
	}
	set_overflow(m);
	return -1;
}

extern "C" int seq_puts(struct seq_file *m, const char *s)
{
	return seq_write(m, s, strlen(s));
}

/* Prints s with the characters of esc as \ooo. */
extern "C" int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (strchr(esc, c)) {
			// Room for four bytes plus the spare one: a newline listed in esc comes out as \012.
			if (m->count + 4 >= m->size)
				goto full;
			m->buf[m->count++] = '\\';
			m->buf[m->count++] = (char)('0' + ((c >> 6) & 7));
			m->buf[m->count++] = (char)('0' + ((c >> 3) & 7));
			m->buf[m->count++] = (char)('0' + (c & 7));
			continue;
		}
		if (m->count + 1 >= m->size)
			goto full;
		m->buf[m->count++] = (char)c;
	}
	return 0;
full:
	set_overflow(m);
	return -1;
}

/* ---- lists ---- */

extern "C" struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	for (struct list_head *lh = head->next; lh != head; lh = lh->next)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

extern "C" struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	// Position 0 gives the head itself, so show can print a title line even for an empty list;
	// seq_list_next then steps from the head to the first entry.
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

extern "C" struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = ((struct list_head *)v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}
