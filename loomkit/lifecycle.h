// Starting the runtime and ending the process.
#pragma once

namespace loomkit {

// Reads the settings and starts the services (called once, from
// ensure_started()).
void start_runtime();

}  // namespace loomkit
