// placeholder until the library has sources
namespace veltranquist_json {}
