/*
 * Hands the command line to lens_main and returns its exit code.
 */
#include "programs/lens/lens.h"

int main(int argc, char** argv) { return media::lens::lens_main(argc, argv); }
