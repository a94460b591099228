#include "app/startup.h"

int main(int argc, char** argv) { return dravik::run_process(argc, argv); }
