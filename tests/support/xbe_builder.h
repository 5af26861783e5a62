// Builds small, valid XBE executables for tests, from the published format:
// the image header ("XBEH", base address 0x10000), a certificate, the section
// headers (56 bytes each) with their names, the raw data of each section, an
// optional TLS directory and the kernel import table (ordinals as
// 0x80000000 | ordinal, zero-terminated) with its address stored XOR-encoded.
//
//   XbeBuilder b;
//   b.add_section(".text", 0x11000, 0x2000, code_bytes, XbeBuilder::kExecutable);
//   b.add_section(".data", 0x20000, 0x1000, data_bytes);
//   b.kernel_imports({49, 156, 187});
//   std::vector<uint8_t> image = b.build();
//
// The header area (loaded at the base address) holds the section headers, the
// names, the certificate, the TLS directory with its template and the import
// table; the raw data of the sections follows, 4 KB aligned. build() records
// where everything went (layout()) so tests can corrupt single fields with
// put32().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class XbeBuilder {
public:
    static constexpr uint32_t kBaseAddress = 0x10000;
    // Section flags.
    static constexpr uint32_t kWritable = 0x1;
    static constexpr uint32_t kPreload = 0x2;
    static constexpr uint32_t kExecutable = 0x4;
    // Keys of the encoded addresses.
    static constexpr uint32_t kThunkKeyRetail = 0x5B6D40B6;
    static constexpr uint32_t kThunkKeyDebug = 0xEFB1F152;
    static constexpr uint32_t kEntryKeyRetail = 0xA8FC57AB;
    static constexpr uint32_t kEntryKeyDebug = 0x94859D4B;
    // Image header fields.
    static constexpr uint32_t kOffMagic = 0x000;
    static constexpr uint32_t kOffBaseAddress = 0x104;
    static constexpr uint32_t kOffSizeOfHeaders = 0x108;
    static constexpr uint32_t kOffSizeOfImage = 0x10C;
    static constexpr uint32_t kOffSizeOfImageHeader = 0x110;
    static constexpr uint32_t kOffCertificateAddress = 0x118;
    static constexpr uint32_t kOffNumberOfSections = 0x11C;
    static constexpr uint32_t kOffSectionHeadersAddress = 0x120;
    static constexpr uint32_t kOffEntryPoint = 0x128;
    static constexpr uint32_t kOffTlsAddress = 0x12C;
    static constexpr uint32_t kOffKernelThunkAddress = 0x158;
    static constexpr uint32_t kImageHeaderSize = 0x184;
    // Section header fields.
    static constexpr uint32_t kSectionHeaderSize = 56;
    static constexpr uint32_t kSecFlags = 0;
    static constexpr uint32_t kSecVirtualAddress = 4;
    static constexpr uint32_t kSecVirtualSize = 8;
    static constexpr uint32_t kSecRawAddress = 12;
    static constexpr uint32_t kSecRawSize = 16;
    static constexpr uint32_t kSecNameAddress = 20;
    // Certificate.
    static constexpr uint32_t kCertificateSize = 0x1D0;
    static constexpr uint32_t kCertTitleId = 0x8;
    static constexpr uint32_t kCertTitleName = 0xC;  // 40 UTF-16 units
    static constexpr uint32_t kCertGameRegion = 0xA0;
    static constexpr uint32_t kCertVersion = 0xAC;
    static constexpr uint32_t kTlsDirectorySize = 24;

    struct Section {
        std::string name;
        uint32_t virtual_address = 0;
        uint32_t virtual_size = 0;
        std::vector<uint8_t> data;  // raw bytes (SizeOfRawData = data.size())
        uint32_t flags = 0;
    };

    // Where build() put things (file offsets; VA = kBaseAddress + offset for
    // the header area).
    struct Layout {
        uint32_t size_of_headers = 0;
        uint32_t section_headers = 0;              // offset of the first section header
        std::vector<uint32_t> section_raw;         // raw offset of each section
        uint32_t tls_directory = 0;                // 0 without TLS
        uint32_t tls_template = 0;
        uint32_t thunk_table = 0;                  // 0 without imports
        uint32_t certificate = 0;
    };

    XbeBuilder& add_section(const std::string& name, uint32_t virtual_address, uint32_t virtual_size,
                            std::vector<uint8_t> data, uint32_t flags = kPreload);
    // The kernel import table, by ordinal, in the header area. With debug the
    // thunk address is encoded with the debug key.
    XbeBuilder& kernel_imports(std::vector<uint32_t> ordinals, bool debug = false);
    // A TLS directory with a raw template and zero fill, in the header area.
    XbeBuilder& tls(std::vector<uint8_t> raw_template, uint32_t zero_fill);
    XbeBuilder& entry_point(uint32_t va, bool debug = false);
    XbeBuilder& title(uint32_t title_id, const std::u16string& name);

    std::vector<uint8_t> build();
    const Layout& layout() const { return layout_; }

    // Little-endian field access on a built image.
    static void put32(std::vector<uint8_t>& image, size_t offset, uint32_t value);
    static uint32_t get32(const std::vector<uint8_t>& image, size_t offset);
    // File offset of section header i in an image built by this builder.
    uint32_t section_header(size_t i) const { return layout_.section_headers + uint32_t(i) * kSectionHeaderSize; }

private:
    std::vector<Section> sections_;
    std::vector<uint32_t> ordinals_;
    bool imports_ = false;
    bool imports_debug_ = false;
    bool tls_ = false;
    std::vector<uint8_t> tls_template_;
    uint32_t tls_zero_fill_ = 0;
    uint32_t entry_ = 0;
    bool entry_debug_ = false;
    uint32_t title_id_ = 0x4D530004;
    std::u16string title_name_ = u"Test Title";
    Layout layout_;
};

}  // namespace testing_support
