// The Quenvar build: hands its brand to the bridge library and registers the
// brand's start-up entries.
#include <veltranquist_bridge/entry.hpp>

#include "quenvar_brand.hpp"

int main(int argc, char** argv) { return veltranquist_bridge::run_with_brand(quenvar::brand(), argc, argv); }
