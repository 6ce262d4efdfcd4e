#pragma once
// How idle OpenMP workers wait, for the project's command-line programs.
//
// Every training round opens a few dozen short parallel regions. Under the
// runtime's default policy each idle worker spins for a long while between
// them; on a machine whose cores are busy with other work those spinning
// workers take the cores the team's other threads need, and every region
// then waits milliseconds for a descheduled thread (a 200,000-row run took
// 6x to 8x its quiet time, more than 30x before the regions were batched).
// Sleeping workers cost a few microseconds per region on a quiet machine.
//
// The runtime reads its policy from the environment once, while the program
// is loaded, before main runs; a library cannot change it afterwards. So a
// program's main calls this first: when the user chose neither
// OMP_WAIT_POLICY nor GOMP_SPINCOUNT, the program is executed again, in the
// same process, with OMP_WAIT_POLICY=PASSIVE. A user's own choice always wins.

namespace tavrel::process {

// Returns only when nothing is to be done or the re-execution failed (the
// program then goes on with the runtime's defaults).
void prefer_sleeping_omp_workers(char** argv);

}  // namespace tavrel::process
