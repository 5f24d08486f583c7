// peoplix: the address book as JSON. No arguments: every person, as a JSON array on standard
// output. `add --name <name>`: saves a new person and prints its identifier. Refusals are JSON on
// standard error with status 1.
#include <unistd.h>

#include <string>
#include <vector>

#include "fs/fs.h"
#include "tool.h"
#include "vcard_store.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto contacts = peoplix::default_contacts_dir();
  // The folder is this tool's own: a save cut short by a killed run left a temporary file there.
  fs::remove_stale_temp_files(contacts, fs::kStaleTempAge);
  peoplix::VcardStore store(contacts);
  peoplix::Outcome o = peoplix::run(args, store);
  fs::write_all(STDERR_FILENO, o.err);
  fs::write_all(STDOUT_FILENO, o.out);
  return o.status;
}
