/*
 * Process entry point: passes the arguments to player_main and returns its exit code.
 */
#include "programs/player/player_main.h"

int main(int argc, char** argv) { return media::program::player_main(argc, argv); }
