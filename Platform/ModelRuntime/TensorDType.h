#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace ModelRuntime {

// Element types a safetensors file may hold.
enum class TensorDType { f32, f16, bf16, u32, i32, i64, u8, i8, f64, u16, i16, u64, boolean };

std::optional<TensorDType> tensorDTypeFromRawValue(const QString& raw);
QString rawValue(TensorDType dtype);
std::size_t elementSize(TensorDType dtype);

inline float bfloat16ToFloat(std::uint16_t bits)
{
    const std::uint32_t widened = std::uint32_t(bits) << 16;
    float value;
    std::memcpy(&value, &widened, sizeof value);
    return value;
}

inline float halfToFloat(std::uint16_t bits)
{
    const std::uint32_t sign = std::uint32_t(bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t result;
    if (exponent == 0x1f) {
        result = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        result = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        result = sign;
    } else {
        // Subnormal half: normalise into a float.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        result = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &result, sizeof value);
    return value;
}

std::uint16_t floatToHalf(float value);
std::uint16_t floatToBfloat16(float value);

// Reads element `index` of a floating-point array of `dtype` (f32, f16 or bf16), aligned or not.
inline float loadFloat(const std::byte* data, TensorDType dtype, std::size_t index)
{
    switch (dtype) {
    case TensorDType::f16: {
        std::uint16_t bits;
        std::memcpy(&bits, data + index * 2, 2);
        return halfToFloat(bits);
    }
    case TensorDType::bf16: {
        std::uint16_t bits;
        std::memcpy(&bits, data + index * 2, 2);
        return bfloat16ToFloat(bits);
    }
    default: {
        float value;
        std::memcpy(&value, data + index * 4, 4);
        return value;
    }
    }
}

// Converts `count` elements of a floating-point array to float32.
void convertToFloat(const std::byte* data, TensorDType dtype, std::size_t count, float* out);
// Converts `count` floats to IEEE half bits, rounding to nearest even.
void convertToHalf(const float* values, std::size_t count, std::uint16_t* out);

inline bool isFloatingPoint(TensorDType dtype)
{
    return dtype == TensorDType::f32 || dtype == TensorDType::f16 || dtype == TensorDType::bf16;
}

}  // namespace ModelRuntime
