// VellumoProcessor: the media processor's entry point.
#include "macos_processor_host.h"

int main(int argc, char** argv) { return veilcore::macos_processor_host_main(argc, argv); }
