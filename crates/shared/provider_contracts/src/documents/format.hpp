#pragma once
// The formats a document of the gateway's store can have.
#include <cstdint>
#include <string_view>

#include <veltranquist_json/codec.hpp>

namespace veltranquist_provider_contracts::documents::format {

enum class DocumentFormat : std::uint8_t { Docx, Xlsx, Pptx, Odt, Ods, Odp, Html, Markdown, Text };
VQ_JSON_ENUM(DocumentFormat, P{DocumentFormat::Docx, "docx"}, P{DocumentFormat::Xlsx, "xlsx"},
             P{DocumentFormat::Pptx, "pptx"}, P{DocumentFormat::Odt, "odt"}, P{DocumentFormat::Ods, "ods"},
             P{DocumentFormat::Odp, "odp"}, P{DocumentFormat::Html, "html"}, P{DocumentFormat::Markdown, "markdown"},
             P{DocumentFormat::Text, "text"})

// The wire word of the format: "docx", ..., "markdown", "text".
std::string_view wire_name(DocumentFormat format);

}  // namespace veltranquist_provider_contracts::documents::format

namespace veltranquist_provider_contracts::documents {
using format::DocumentFormat;
}
