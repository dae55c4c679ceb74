#pragma once

// The starter pack frame linked into the `glimmary` executable, handed to the dictionary module
// before the application starts. Only the executable compiles this, so test binaries stay small.

namespace glimmary::embedded {

// Installs the embedded frame and its figures; does nothing in a build without the frame.
void install_starter_pack();

}  // namespace glimmary::embedded
