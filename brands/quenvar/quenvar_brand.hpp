/*
 * Gives callers one shared, read-only reference to the brand definition.
 */
#pragma once
#include <veltranquist_bridge/brand.hpp>

namespace quenvar {
const veltranquist_bridge::Brand& brand();
}
