// How much of the register table the service reads whole: the engine's own
// count of steps of full-table scans, summed over the statements that name
// table TKKMObject, on the engine handles being watched. A handle once
// watched stays watched for the life of the process (the pool outlives any
// one test), so counting is switched on and off instead.
#ifndef BREVANTO_TESTS_SUPPORT_REGISTER_TABLE_SCANS_H_
#define BREVANTO_TESTS_SUPPORT_REGISTER_TABLE_SCANS_H_

#include <string>

namespace register_table_scans {

// Watches every handle the pool keeps idle for the definition, by taking
// them all at once.
void WatchIdleHandles(const std::string& definition_name);

// While it lives, every engine handle opened is watched.
class TWatchNewHandles {
 public:
  TWatchNewHandles();
  ~TWatchNewHandles();
  TWatchNewHandles(const TWatchNewHandles&) = delete;
  TWatchNewHandles& operator=(const TWatchNewHandles&) = delete;
};

struct TCounts {
  int statements = 0;  // runs of statements on the table
  long long full_scan_steps = 0;
};

// Starts counting from zero, or stops.
void Count(bool on);
TCounts Counts();

}  // namespace register_table_scans

#endif  // BREVANTO_TESTS_SUPPORT_REGISTER_TABLE_SCANS_H_
