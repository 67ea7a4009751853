/* Test-side view of the zelmot stand-in: the records made in this process. */
#ifndef ZELMOT_SIM_H
#define ZELMOT_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zelmot_sim_record {
	uint16_t module_id;
	uint32_t level;
	int backtrace;      /* made by zelmot_backtrace_wrapper */
	int indent;         /* scope depth when the record was made */
	const char *text;   /* valid until zelmot_sim_clear() */
};

size_t zelmot_sim_record_count(void);
/* 0 and *out filled, or -1 when index is out of range. */
int zelmot_sim_record_at(size_t index, struct zelmot_sim_record *out);
void zelmot_sim_clear(void);
/* Id registered for a name, 0 when none. */
uint16_t zelmot_sim_module_id(const char *name);
/* Also write every record to standard error (for death tests). */
void zelmot_sim_echo_stderr(int on);

#ifdef __cplusplus
}

#include <string>
#include <vector>

struct ZelmotRecord {
	uint16_t module_id;
	uint32_t level;
	bool backtrace;
	std::string text;
};

/* Records of one module (all modules when name is null). */
inline std::vector<ZelmotRecord> zelmot_sim_records(const char *module = nullptr)
{
	std::vector<ZelmotRecord> out;
	uint16_t id = module ? zelmot_sim_module_id(module) : 0;
	size_t n = zelmot_sim_record_count();
	for (size_t i = 0; i < n; i++) {
		zelmot_sim_record r;
		if (zelmot_sim_record_at(i, &r) != 0)
			break;
		if (module && r.module_id != id)
			continue;
		out.push_back({r.module_id, r.level, r.backtrace != 0, r.text});
	}
	return out;
}
#endif

#endif
