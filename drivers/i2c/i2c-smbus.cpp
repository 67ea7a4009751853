// SMBus over plain I2C messages, in two halves so that it can run queued:
// the messages are built into the entry before it is queued, and the
// entry's done callback turns the bytes received back into SMBus data.
// Also the SMBus and plain-message helpers of client drivers.
#include <linux/i2c.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/device.h>

#include "i2c-engine.h"

/* CRC-8 with polynomial x^8 + x^2 + x + 1, as SMBus packet error checking
 * uses it, over a run of bytes. */
static u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count)
{
	// The incoming crc lets a checksum continue across separate runs, so a write message and the
	// read after it can share one PEC. From crc 0, the byte 0x01 shifts up to 0x80 after seven
	// rounds, and the eighth folds in the polynomial to give 0x07.
	while (count--) {
		crc ^= *p++;
		for (int bit = 0; bit < 8; bit++)
			crc = (crc & 0x80) ? (u8)((crc << 1) ^ 0x07) : (u8)(crc << 1);
	}
	return crc;
}

/* The PEC of one message: its address byte, then its bytes. */
static u8 i2c_smbus_msg_pec(u8 pec, const struct i2c_msg *msg)
{
	// The direction bit is part of what the PEC covers: address 0x50 counts as 0xa0 when written
	// and 0xa1 when read.
	u8 addr = (u8)((msg->addr << 1) | !!(msg->flags & I2C_M_RD));

	pec = i2c_smbus_pec(pec, &addr, 1);
	return i2c_smbus_pec(pec, msg->buf, msg->len);
}

// The direction alone doesn't tell whether bytes come back: i2c_smbus_process_call() passes
// I2C_SMBUS_WRITE yet expects a reply, so both process calls count as reads by protocol.
static bool i2c_smbus_emu_reads(const struct i2c_entry *entry)
{
	return entry->read_write == I2C_SMBUS_READ || entry->protocol == I2C_SMBUS_PROC_CALL ||
	       entry->protocol == I2C_SMBUS_BLOCK_PROC_CALL;
}

/* The count and the block after the command in the write message;
 * -EINVAL for a block longer than SMBus allows. */
static int i2c_smbus_emu_block_write(struct i2c_adapter *adap, struct i2c_msg *msg,
				     const union i2c_smbus_data *data)
{
	int i;

	// Checked before the copy because the count drives the loop. A full block of 32 takes 34 bytes
	// of the buffer, and a lone write's PEC then goes in at index 34, so the buffer needs 35.
	if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
		dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
		return -EINVAL;
	}
	// Two extra bytes are the command, already at buf[0], and the count. A block of 3 gives length
	// 5, and the loop fills buf[1] to buf[4] from block[0] to block[3].
	msg->len = data->block[0] + 2;
	for (i = 1; i < msg->len; i++)
		msg->buf[i] = data->block[i - 1];
	return 0;
}

// Starts from the common shape, a command write optionally followed by a read, lets each protocol
// adjust it, and adds the PEC last because that depends on the final lengths and flags. On an
// error return the entry's kind, msgs and done are still as they were.
int i2c_smbus_emu_format(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	bool read = entry->read_write == I2C_SMBUS_READ;
	union i2c_smbus_data *data = entry->data;
	struct i2c_msg *msg = entry->emu_msgs;
	u8 *buf0 = entry->emu_buf0;
	u8 *buf1 = entry->emu_buf1;
	u16 flags = entry->flags;
	int num = read ? 2 : 1;
	bool pec;
	int i;

	msg[0].addr = entry->addr;
	msg[0].flags = flags;
	msg[0].len = 1;
	msg[0].buf = buf0;
	msg[1].addr = entry->addr;
	msg[1].flags = flags | I2C_M_RD;
	msg[1].len = 0;
	msg[1].buf = buf1;
	buf0[0] = entry->command;
	// Cleared for every operation, so a read with no write before it starts its PEC check from 0.
	entry->partial_pec = 0;

	// Only a quick command and a byte write can do without data: the first transfers no bytes and
	// the second sends its value as the command.
	if (!data && entry->protocol != I2C_SMBUS_QUICK &&
	    !(entry->protocol == I2C_SMBUS_BYTE && !read)) {
		dev_err(&adap->dev, "SMBus transaction %d without data\n", entry->protocol);
		return -EINVAL;
	}

	switch (entry->protocol) {
	case I2C_SMBUS_QUICK:
		// A quick command is just the address byte; its direction bit is all the device receives.
		msg[0].len = 0;
		msg[0].flags = flags | (read ? I2C_M_RD : 0);
		num = 1;
		break;
	case I2C_SMBUS_BYTE:
		// No command goes out here: the single message is itself the read and fills buf0, which is
		// why the conversion takes this byte from buf0 and not buf1.
		if (read) {
			msg[0].flags = I2C_M_RD | flags;
			num = 1;
		}
		break;
	case I2C_SMBUS_BYTE_DATA:
		if (read) {
			msg[1].len = 1;
		} else {
			msg[0].len = 2;
			buf0[1] = data->byte;
		}
		break;
	case I2C_SMBUS_WORD_DATA:
		if (read) {
			msg[1].len = 2;
		} else {
			msg[0].len = 3;
			// Low byte first: 0x1234 goes out as 0x34, 0x12.
			buf0[1] = data->word & 0xff;
			buf0[2] = data->word >> 8;
		}
		break;
	case I2C_SMBUS_PROC_CALL:
		// Set explicitly because num was derived from read_write, which may say write for a
		// process call.
		num = 2;
		msg[0].len = 3;
		msg[1].len = 2;
		buf0[1] = data->word & 0xff;
		buf0[2] = data->word >> 8;
		break;
	case I2C_SMBUS_BLOCK_DATA:
		if (read) {
			/* the controller adds the count it receives */
			msg[1].flags |= I2C_M_RECV_LEN;
			msg[1].len = 1;
		} else if (i2c_smbus_emu_block_write(adap, &msg[0], data)) {
			return -EINVAL;
		}
		break;
	case I2C_SMBUS_BLOCK_PROC_CALL:
		num = 2;
		if (i2c_smbus_emu_block_write(adap, &msg[0], data))
			return -EINVAL;
		msg[1].flags |= I2C_M_RECV_LEN;
		msg[1].len = 1;
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		// The caller supplies the count in both directions here, so a read is bounded before its
		// message length is set.
		if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
			if (read)
				dev_err(&adap->dev, "Invalid block read size %d\n", data->block[0]);
			else
				dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
			return -EINVAL;
		}
		if (read) {
			// block[0] must stay unchanged until completion: the conversion uses it again as the
			// number of bytes to copy back.
			msg[1].len = data->block[0];
		} else {
			// Unlike an SMBus block, the count isn't sent: 3 bytes make a message of 4, the
			// command and the data.
			msg[0].len = data->block[0] + 1;
			for (i = 1; i <= data->block[0]; i++)
				buf0[i] = data->block[i];
		}
		break;
	default:
		dev_err(&adap->dev, "Unsupported transaction %d\n", entry->protocol);
		return -EOPNOTSUPP;
	}

	pec = (flags & I2C_CLIENT_PEC) && entry->protocol != I2C_SMBUS_QUICK &&
	      entry->protocol != I2C_SMBUS_I2C_BLOCK_DATA;
	if (pec) {
		// A byte read has no write message to cover, so it skips this step and only gets room for
		// the received PEC below.
		if (!(msg[0].flags & I2C_M_RD)) {
			if (num == 1) {
				/* a lone write carries its PEC */
				msg[0].buf[msg[0].len] = i2c_smbus_msg_pec(0, &msg[0]);
				msg[0].len++;
			} else {
				// With a read to follow, the write sends no PEC of its own; its checksum is kept
				// as the seed for checking the PEC at the end of the read.
				entry->partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
			}
		}
		// One more byte to receive for the device's PEC. A word read asks for 3 bytes, and a block
		// read starts from 2, to which the received count is added.
		if (msg[num - 1].flags & I2C_M_RD)
			msg[num - 1].len++;
	}
	entry->pec = pec;
	entry->kind = I2C_ENTRY_I2C;
	entry->msgs = msg;
	entry->num = num;
	/* the caller's done runs after the conversion, with its result */
	if (entry->done != i2c_smbus_emu_complete)
		entry->emu_done = entry->done;
	// An entry formatted again already has this callback, and the test above keeps the emu_done
	// saved earlier. Saving this function there would make it call itself endlessly.
	entry->done = i2c_smbus_emu_complete;
	return 0;
}

/* The read data into the SMBus data, then the PEC check. */
static void i2c_smbus_emu_convert(struct i2c_entry *entry)
{
	union i2c_smbus_data *data = entry->data;
	struct i2c_msg *last = &entry->msgs[entry->num - 1];
	const u8 *buf0 = entry->emu_buf0;
	const u8 *buf1 = entry->emu_buf1;
	int i;

	// After a failed transfer the caller's data is left untouched, and a pure write has nothing to
	// bring back.
	if (entry->status < 0 || !i2c_smbus_emu_reads(entry))
		return;

	switch (entry->protocol) {
	case I2C_SMBUS_BYTE:
		data->byte = buf0[0];
		break;
	case I2C_SMBUS_BYTE_DATA:
		data->byte = buf1[0];
		break;
	case I2C_SMBUS_WORD_DATA:
	case I2C_SMBUS_PROC_CALL:
		// The reverse of the order used when sending: 0x34, 0x12 becomes 0x1234.
		data->word = (u16)(buf1[0] | (buf1[1] << 8));
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		for (i = 0; i < data->block[0]; i++)
			data->block[i + 1] = buf1[i];
		break;
	case I2C_SMBUS_BLOCK_DATA:
	case I2C_SMBUS_BLOCK_PROC_CALL:
		// This count came from the device, so it is checked before it controls the copy. Returning
		// here also skips the PEC check, leaving -EPROTO as the result.
		if (buf1[0] > I2C_SMBUS_BLOCK_MAX) {
			entry->status = -EPROTO;
			return;
		}
		// One more than the count, because the count byte itself goes to block[0].
		for (i = 0; i < buf1[0] + 1; i++)
			data->block[i] = buf1[i];
		break;
	// A quick read ends up here; its data may be null and must not be touched.
	default:
		break;
	}

	// The data has already been copied by now, so on -EBADMSG the caller's data holds the bytes
	// that failed the check.
	if (entry->pec && (last->flags & I2C_M_RD) && last->len > 0) {
		u8 received;

		// Dropping the PEC from the length both locates it and keeps it out of the checksum: a
		// word read of length 3 becomes 2, and the PEC is buf[2].
		last->len--;
		received = last->buf[last->len];
		if (received != i2c_smbus_msg_pec(entry->partial_pec, last))
			entry->status = -EBADMSG;
	}
}

void i2c_smbus_emu_complete(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	// Has to run before emu_done, which may read the converted data and the final status,
	// including -EPROTO or -EBADMSG set by the conversion.
	i2c_smbus_emu_convert(entry);
	/* an SMBus result: 0 or a negative errno, not the message count */
	if (entry->status > 0)
		entry->status = 0;
	if (entry->emu_done)
		entry->emu_done(adap, entry);
}

/* ------------------------------------------------------------------ */
/* helpers of client drivers                                           */

/* One plain message of the client's, read or written whole: count, or the
 * transfer's error. */
static int i2c_master_xfer_one(const struct i2c_client *client, char *buf, int count, u16 rd)
{
	struct i2c_msg msg;
	int ret;

	msg.addr = client->addr;
	// Of the client's flags only the ten-bit addressing one is passed on, so a PEC setting has no
	// effect on plain messages.
	msg.flags = (client->flags & I2C_M_TEN) | rd;
	msg.len = (u16)count;
	msg.buf = (u8 *)buf;
	ret = i2c_transfer(client->adapter, &msg, 1);
	// i2c_transfer() returns the number of messages done, so 1 means the whole buffer went
	// through.
	return ret == 1 ? count : ret;
}

extern "C" int i2c_master_send(const struct i2c_client *client, const char *buf, int count)
{
	// The cast only drops const to fit the shared helper; without I2C_M_RD the buffer is a source.
	return i2c_master_xfer_one(client, (char *)buf, count, 0);
}
EXPORT_SYMBOL(i2c_master_send);

extern "C" int i2c_master_recv(const struct i2c_client *client, char *buf, int count)
{
	return i2c_master_xfer_one(client, buf, count, I2C_M_RD);
}
EXPORT_SYMBOL(i2c_master_recv);

static s32 i2c_client_xfer(const struct i2c_client *client, char read_write, u8 command,
			   int protocol, union i2c_smbus_data *data)
{
	// All the client's flags go along, including I2C_CLIENT_PEC, which is what turns on error
	// checking for the helpers below.
	return i2c_smbus_xfer(client->adapter, client->addr, client->flags, read_write, command,
			      protocol, data);
}

/* A block's count, at most I2C_SMBUS_BLOCK_MAX, then the bytes. */
static void i2c_smbus_set_block(union i2c_smbus_data *data, u8 length, const u8 *values)
{
	// A longer block is cut short rather than refused: a length of 40 sends the first 32 bytes,
	// and the caller isn't told.
	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	data->block[0] = length;
	memcpy(&data->block[1], values, length);
}

/* The bytes of a block read, or the transfer's error. */
static s32 i2c_smbus_get_block(s32 status, const union i2c_smbus_data *data, u8 *values)
{
	if (status < 0)
		return status;
	// values needs room for block[0] bytes; it is not written on an error.
	memcpy(values, &data->block[1], data->block[0]);
	return data->block[0];
}

extern "C" s32 i2c_smbus_read_byte(const struct i2c_client *client)
{
	union i2c_smbus_data data;
	s32 status = i2c_client_xfer(client, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data);

	// data is uninitialised until the transfer succeeds, so the status is tested first. A byte is
	// 0 to 255 and can't be mistaken for a negative error.
	return status < 0 ? status : data.byte;
}
EXPORT_SYMBOL(i2c_smbus_read_byte);

extern "C" s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value)
{
	// The value travels in the command position, the only byte this operation sends, so no data is
	// passed.
	return i2c_client_xfer(client, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, NULL);
}
EXPORT_SYMBOL(i2c_smbus_write_byte);

extern "C" s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command)
{
	union i2c_smbus_data data;
	s32 status = i2c_client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data);

	return status < 0 ? status : data.byte;
}
EXPORT_SYMBOL(i2c_smbus_read_byte_data);

extern "C" s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value)
{
	union i2c_smbus_data data;

	data.byte = value;
	return i2c_client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_byte_data);

extern "C" s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command)
{
	union i2c_smbus_data data;
	s32 status = i2c_client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data);

	return status < 0 ? status : data.word;
}
EXPORT_SYMBOL(i2c_smbus_read_word_data);

extern "C" s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value)
{
	union i2c_smbus_data data;

	data.word = value;
	return i2c_client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_word_data);

extern "C" s32 i2c_smbus_process_call(const struct i2c_client *client, u8 command, u16 value)
{
	union i2c_smbus_data data;
	s32 status;

	// The same word carries the request out and the reply back, so the value sent is overwritten
	// on success.
	data.word = value;
	status = i2c_client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_PROC_CALL, &data);
	return status < 0 ? status : data.word;
}
EXPORT_SYMBOL(i2c_smbus_process_call);

extern "C" s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values)
{
	union i2c_smbus_data data;
	s32 status = i2c_client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_BLOCK_DATA, &data);

	// The device chooses the count, so callers should provide I2C_SMBUS_BLOCK_MAX bytes in values.
	return i2c_smbus_get_block(status, &data, values);
}
EXPORT_SYMBOL(i2c_smbus_read_block_data);

extern "C" s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length,
					  const u8 *values)
{
	union i2c_smbus_data data;

	i2c_smbus_set_block(&data, length, values);
	return i2c_client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BLOCK_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_block_data);

extern "C" s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command,
					     u8 length, u8 *values)
{
	union i2c_smbus_data data;
	s32 status;

	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	// Here block[0] is an input, telling the transfer how many bytes to request.
	data.block[0] = length;
	status = i2c_client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
	return i2c_smbus_get_block(status, &data, values);
}
EXPORT_SYMBOL(i2c_smbus_read_i2c_block_data);

extern "C" s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command,
					      u8 length, const u8 *values)
{
	union i2c_smbus_data data;

	// The count stored here only sizes the message: 2 bytes go out as 3 with the command, where
	// i2c_smbus_write_block_data() would send 4 before any PEC.
	i2c_smbus_set_block(&data, length, values);
	return i2c_client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_i2c_block_data);
