// TIDE_PULL: shows the updater's window, which runs the update once and
// closes.
#include "qtui/program_main.h"
#include "qtui/updater_window.h"

int main(int argc, char* argv[]) {
  return tide::RunWindowProgram<tide::updater::TForm1>(
      argc, argv, tide::updater::kApplicationTitle);
}
