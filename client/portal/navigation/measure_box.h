#pragma once
// A measuring box dragged over the spectrogram: from the press point to the point under
// the cursor, in collection values. Its time span, frequency span and drift rate are
// read along increasing time, so a signal falling in frequency drifts negatively
// whichever way the box was dragged.

namespace telmora {

struct MeasureBox {
    double time_start = 0.0;  // seconds since the Unix epoch
    double freq_start = 0.0;  // Hz
    double time_end = 0.0;
    double freq_end = 0.0;

    // Seconds, never negative.
    double dt() const;
    // Hz gained from the earlier to the later end.
    double df() const;
    // df / dt in Hz/s; NaN for a box without duration.
    double drift() const;
};

}  // namespace telmora
