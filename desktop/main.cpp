// korvat: the launcher's desktop program.
#include "app_program.h"
#include "embedded_assets.h"

int main(int argc, char** argv) { return desktop::run(desktop::app_program(desktop::embedded_assets()), argc, argv); }
