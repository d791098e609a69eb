#pragma once

#include <exiv2/exiv2.hpp>

#include <string>

// The metadata fields that carry an image description, written through Exiv2.
// Every text is UTF-8.
namespace DescriptionFields {

// Exiv2's XMP toolkit must be initialised once, before any thread uses it.
void prepareExiv2();

// EXIF/TIFF ImageDescription.
void setExifDescription(Exiv2::ExifData& exif, const std::string& text);

// IPTC Caption/Abstract, with the record declared as UTF-8 so that any text survives.
// Older text that is not UTF-8 is taken as Latin-1 and converted, so that declaring
// the record UTF-8 does not garble it.
void setIptcCaption(Exiv2::IptcData& iptc, const std::string& text);

// XMP dc:description, the XMP form of the IPTC caption: the whole language
// alternative becomes this one text.
void setXmpDescription(Exiv2::XmpData& xmp, const std::string& text);
bool hasXmpDescription(const Exiv2::XmpData& xmp);

// Parses an XMP packet (an empty one starts a new packet), sets dc:description and
// serialises it again. Returns false when the packet is not valid XMP.
bool packetWithDescription(const std::string& packet, const std::string& text, std::string& result);

}  // namespace DescriptionFields
