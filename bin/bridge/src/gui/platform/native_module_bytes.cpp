// The desktop module's bytes, placed by the assembler so the build does not
// turn a shared object into source text. VQ_DESKTOP_MODULE is the file's
// path as a string literal.
#ifndef VQ_DESKTOP_MODULE
#error "VQ_DESKTOP_MODULE names the desktop module to embed"
#endif

__asm__(
    ".section .rodata.veltranquist_desktop_module,\"a\",@progbits\n"
    ".global veltranquist_desktop_module\n"
    ".type veltranquist_desktop_module, @object\n"
    ".balign 64\n"
    "veltranquist_desktop_module:\n"
    ".incbin \"" VQ_DESKTOP_MODULE
    "\"\n"
    "veltranquist_desktop_module_end:\n"
    ".size veltranquist_desktop_module, veltranquist_desktop_module_end - veltranquist_desktop_module\n"
    ".global veltranquist_desktop_module_size\n"
    ".type veltranquist_desktop_module_size, @object\n"
    ".balign 8\n"
    "veltranquist_desktop_module_size:\n"
    ".quad veltranquist_desktop_module_end - veltranquist_desktop_module\n"
    ".size veltranquist_desktop_module_size, 8\n"
    ".previous\n");
