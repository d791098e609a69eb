#pragma once

// The eight character budgets as one record; they equal the matching presets' budgets.
struct PlatformLimits {
    int bluesky = 2000;
    int mastodon = 1500;
    int x = 1000;
    int linkedIn = 120;
    int instagramThreads = 100;
    int waiShort = 150;
    int waiStandard = 600;
    int waiDetailed = 2000;

    static const PlatformLimits defaults;

    bool operator==(const PlatformLimits&) const = default;
};

inline const PlatformLimits PlatformLimits::defaults{};
