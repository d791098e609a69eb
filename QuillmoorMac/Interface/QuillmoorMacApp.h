#pragma once

// The top of the application: the long-lived objects, the two windows and the menu commands.
namespace QuillmoorMacApp {

int run(int argc, char** argv);

}  // namespace QuillmoorMacApp
