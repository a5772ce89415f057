// TIDE_PUSH: shows the publisher's window until the operator closes it. No
// application title is set: message boxes carry the one Qt derives from the
// executable's name.
#include "qtui/publisher_window.h"
#include "qtui/program_main.h"

int main(int argc, char* argv[]) {
  return tide::RunWindowProgram<tide::publisher::TForm1>(argc, argv, nullptr);
}
