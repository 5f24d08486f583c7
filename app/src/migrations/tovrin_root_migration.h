// Start-up migration of the user data folder from its legacy name <home>/Quorvane to
// <home>/Tovrin, leaving a link under the old name and moving a configured meetings root that
// still points into the old folder. Runs once per launch; it converges and never fails start-up.
#pragma once

namespace tovrin_root_migration {

void run_tovrin_root_migration();

}  // namespace tovrin_root_migration
