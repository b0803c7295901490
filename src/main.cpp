/*
 * Hands the command line to main_entry and returns its result as the exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) {
    return pelsar::app::main_entry(argc, argv);
}
