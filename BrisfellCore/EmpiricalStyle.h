#pragma once

// Reference statistics behind the style rules. Nothing reads them; they document
// why the composers write the way they do.
namespace EmpiricalStyle {

namespace Length {
inline constexpr int shortestTypical = 42;
inline constexpr int lowerQuartile = 73;
inline constexpr int median = 127;
inline constexpr int upperQuartile = 217;
inline constexpr int ninetiethPercentile = 424;
inline constexpr int longestTypical = 1389;
inline constexpr int mean = 203;
}  // namespace Length

namespace PrefixRate {
inline constexpr double imageOf = 0.003;
inline constexpr double pictureOf = 0.0188;
inline constexpr double photoOf = 0.0103;
inline constexpr double graphicOf = 0.0015;
inline constexpr double illustrationOf = 0.0001;
inline constexpr double screenshotOf = 0.0159;
}  // namespace PrefixRate

namespace FirstWord {
inline constexpr double article = 0.255;
inline constexpr double person = 0.022;
inline constexpr double colour = 0.055;
inline constexpr double number = 0.046;
inline constexpr double verb = 0.025;
inline constexpr double other = 0.1958;
}  // namespace FirstWord

namespace IdentityScrub {
inline constexpr double rate = 0.01;
}  // namespace IdentityScrub

}  // namespace EmpiricalStyle
