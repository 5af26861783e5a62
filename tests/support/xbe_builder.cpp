#include "support/xbe_builder.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

void put_bytes(std::vector<uint8_t>& image, size_t offset, const void* data, size_t n) {
    if (image.size() < offset + n) image.resize(offset + n);
    if (n) std::memcpy(image.data() + offset, data, n);
}

}  // namespace

void XbeBuilder::put32(std::vector<uint8_t>& image, size_t offset, uint32_t value) {
    uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    put_bytes(image, offset, b, 4);
}

uint32_t XbeBuilder::get32(const std::vector<uint8_t>& image, size_t offset) {
    return uint32_t(image[offset]) | uint32_t(image[offset + 1]) << 8 | uint32_t(image[offset + 2]) << 16 |
           uint32_t(image[offset + 3]) << 24;
}

XbeBuilder& XbeBuilder::add_section(const std::string& name, uint32_t virtual_address, uint32_t virtual_size,
                                    std::vector<uint8_t> data, uint32_t flags) {
    sections_.push_back(Section{name, virtual_address, virtual_size, std::move(data), flags});
    return *this;
}

XbeBuilder& XbeBuilder::kernel_imports(std::vector<uint32_t> ordinals, bool debug) {
    ordinals_ = std::move(ordinals);
    imports_ = true;
    imports_debug_ = debug;
    return *this;
}

XbeBuilder& XbeBuilder::tls(std::vector<uint8_t> raw_template, uint32_t zero_fill) {
    tls_ = true;
    tls_template_ = std::move(raw_template);
    tls_zero_fill_ = zero_fill;
    return *this;
}

XbeBuilder& XbeBuilder::entry_point(uint32_t va, bool debug) {
    entry_ = va;
    entry_debug_ = debug;
    return *this;
}

XbeBuilder& XbeBuilder::title(uint32_t title_id, const std::u16string& name) {
    title_id_ = title_id;
    title_name_ = name;
    return *this;
}

std::vector<uint8_t> XbeBuilder::build() {
    layout_ = Layout{};
    std::vector<uint8_t> image(kImageHeaderSize, 0);
    std::memcpy(image.data() + kOffMagic, "XBEH", 4);

    // Header area: certificate, section headers, names, TLS, imports.
    uint32_t at = align(kImageHeaderSize, 4);
    layout_.certificate = at;
    at += kCertificateSize;
    layout_.section_headers = at;
    at += uint32_t(sections_.size()) * kSectionHeaderSize;
    std::vector<uint32_t> name_at;
    for (const auto& s : sections_) {
        name_at.push_back(at);
        at += uint32_t(s.name.size()) + 1;
    }
    at = align(at, 4);
    if (tls_) {
        layout_.tls_directory = at;
        at += kTlsDirectorySize;
        layout_.tls_template = at;
        at = align(at + uint32_t(tls_template_.size()), 4);
    }
    if (imports_) {
        layout_.thunk_table = at;
        at += 4 * uint32_t(ordinals_.size() + 1);
    }
    layout_.size_of_headers = at;
    image.resize(at, 0);

    // Raw data, each section 4 KB aligned.
    uint32_t raw = align(at, 0x1000);
    for (const auto& s : sections_) {
        layout_.section_raw.push_back(raw);
        image.resize(raw, 0);
        put_bytes(image, raw, s.data.data(), s.data.size());
        raw = align(raw + uint32_t(s.data.size()), 0x1000);
    }
    image.resize(std::max<size_t>(image.size(), at), 0);

    put32(image, kOffBaseAddress, kBaseAddress);
    put32(image, kOffSizeOfHeaders, layout_.size_of_headers);
    put32(image, kOffSizeOfImage, uint32_t(image.size()));
    put32(image, kOffSizeOfImageHeader, kImageHeaderSize);
    put32(image, kOffCertificateAddress, kBaseAddress + layout_.certificate);
    put32(image, kOffNumberOfSections, uint32_t(sections_.size()));
    put32(image, kOffSectionHeadersAddress, kBaseAddress + layout_.section_headers);
    put32(image, kOffEntryPoint, entry_ ^ (entry_debug_ ? kEntryKeyDebug : kEntryKeyRetail));

    uint32_t c = layout_.certificate;
    put32(image, c + 0, kCertificateSize);
    put32(image, c + kCertTitleId, title_id_);
    for (size_t i = 0; i < title_name_.size() && i < 40; ++i) {
        uint16_t u = title_name_[i];
        put_bytes(image, c + kCertTitleName + 2 * i, &u, 2);
    }
    put32(image, c + kCertGameRegion, 0x1);  // North America
    put32(image, c + kCertVersion, 1);

    for (size_t i = 0; i < sections_.size(); ++i) {
        const Section& s = sections_[i];
        uint32_t h = section_header(i);
        put32(image, h + kSecFlags, s.flags);
        put32(image, h + kSecVirtualAddress, s.virtual_address);
        put32(image, h + kSecVirtualSize, s.virtual_size);
        put32(image, h + kSecRawAddress, layout_.section_raw[i]);
        put32(image, h + kSecRawSize, uint32_t(s.data.size()));
        put32(image, h + kSecNameAddress, kBaseAddress + name_at[i]);
        put_bytes(image, name_at[i], s.name.c_str(), s.name.size() + 1);
    }

    if (tls_) {
        uint32_t d = layout_.tls_directory, t = layout_.tls_template;
        put32(image, d + 0, kBaseAddress + t);                                     // StartAddressOfRawData
        put32(image, d + 4, kBaseAddress + t + uint32_t(tls_template_.size()));   // EndAddressOfRawData
        put32(image, d + 8, 0);                                                   // AddressOfIndex
        put32(image, d + 12, 0);                                                  // AddressOfCallbacks
        put32(image, d + 16, tls_zero_fill_);                                     // SizeOfZeroFill
        put32(image, d + 20, 0);                                                  // Characteristics
        put_bytes(image, t, tls_template_.data(), tls_template_.size());
        put32(image, kOffTlsAddress, kBaseAddress + d);
    }

    if (imports_) {
        uint32_t t = layout_.thunk_table;
        for (size_t i = 0; i < ordinals_.size(); ++i) put32(image, t + 4 * i, 0x80000000u | ordinals_[i]);
        put32(image, t + 4 * ordinals_.size(), 0);
        put32(image, kOffKernelThunkAddress, (kBaseAddress + t) ^ (imports_debug_ ? kThunkKeyDebug : kThunkKeyRetail));
    } else {
        // No table: an encoded 0, which decodes outside RAM with either key.
        put32(image, kOffKernelThunkAddress, kThunkKeyRetail);
    }
    return image;
}

}  // namespace testing_support
