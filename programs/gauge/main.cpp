/*
 * Hands the command line to gauge_main and returns its exit code.
 */
#include "programs/gauge/gauge.h"

int main(int argc, char** argv) { return media::gauge::gauge_main(argc, argv); }
