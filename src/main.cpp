#include "app/run_modes.h"

int main(int argc, char** argv) { halvane::app::main_entry(argc, argv); }
