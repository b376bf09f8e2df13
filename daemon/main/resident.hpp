#pragma once
// What start-up leaves resident that a serving daemon does not keep using.

namespace halvenord::main {

// Gives back to the system the heap's free memory and the process's pages of code. Start-up
// runs every module's initialisers and set-up code once, and the kernel maps the code around
// each page it touches in whole runs, so most of the program and its libraries stay resident
// though an idle daemon never runs them again. The pages stay in the page cache: whatever code
// runs again is mapped again on its first use. Data pages are left alone.
void give_back_start_up_memory();

}  // namespace halvenord::main
