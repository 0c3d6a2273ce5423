"""The week and month modes' judgement of growth, on made-up samples: the slope over the second
half of the simulated days is what is bounded, not a step on the way there, nor the samples
of the final checks after the last day."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import e2e_import  # noqa: E402,F401  (before anything from tests/e2e)
from proc_probe import Samples  # noqa: E402
from week import DAY, RSS_RISE_LIMIT, check_slope, day_table, least_squares_slope, second_half_slope  # noqa: E402

FACTOR = 672
SAMPLES_A_DAY = 24


def samples_of(anon_by_day, days: float) -> Samples:
    """Samples every simulated hour of `days` days, then one more at the final checks, with the
    anonymous memory anon_by_day(day) gives."""
    samples = Samples()
    at = [i / SAMPLES_A_DAY for i in range(int(days * SAMPLES_A_DAY) + 1)] + [days + 0.02]
    for day in at:
        anon = int(anon_by_day(day))
        samples.times.append(day * DAY / FACTOR)
        samples.anon_kib.append(anon)
        samples.file_kib.append(7000)
        samples.rss_kib.append(anon + 7000)
        samples.descriptors.append(23)
        samples.threads.append(12)
        samples.log_bytes.append(1000)
    return samples


def judge(anon_by_day, days: float):
    samples = samples_of(anon_by_day, days)
    slope = second_half_slope(samples.anon_kib, samples, 0.0, FACTOR, days)
    return slope, check_slope(slope, "anonymous memory")


@pytest.mark.parametrize("anon_by_day, days, fails", [
    (lambda day: 900, 30, False),
    # The arenas settling: a step and a creep in the first half, flat after it.
    (lambda day: 900 + (300 if day > 3 else 0) + min(day, 10) * 20, 30, False),
    # A step of a few tens of KiB in the second half, and a creep that slows.
    (lambda day: 900 + (48 if day > 20 else 0), 30, False),
    (lambda day: 900 + 48 * (1 if day > 5 else 0) + 40 * day ** 0.5, 7, False),
    # A leak of 12 KiB a simulated day, from the start or only in the second half of a month;
    # one of 48 KiB a day in a week.
    (lambda day: 900 + 12 * day, 30, True),
    (lambda day: 900 + 12 * max(0, day - 15), 30, True),
    (lambda day: 900 + 48 * day, 7, True),
    # Shrinking is not growth.
    (lambda day: 2000 - 10 * day, 30, False),
    # Too short a half to judge: half a day, where one step reads as a slope of hundreds.
    (lambda day: 900 + 400 * day, 1, False),
], ids=["flat", "settles in the first half", "a step in the second half", "a week that settles", "steady leak",
        "leak in the second half", "leak in a week", "shrinking", "one day is not judged"])
def test_the_second_half_slope_is_bounded(anon_by_day, days, fails):
    slope, failures = judge(anon_by_day, days)
    assert bool(failures) == fails, (slope, failures)


def test_the_final_checks_after_the_last_day_are_not_in_the_slope():
    slope, failures = judge(lambda day: 900 if day <= 30 else 5000, 30)
    assert failures == [] and slope.kib_per_day == pytest.approx(0.0)
    assert slope.samples == 15 * SAMPLES_A_DAY + 1


def test_a_leak_is_measured_in_kib_a_simulated_day():
    slope, _ = judge(lambda day: 900 + 12.5 * day, 30)
    assert slope.kib_per_day == pytest.approx(12.5, abs=0.1)
    assert slope.limit == pytest.approx(RSS_RISE_LIMIT / 15)
    assert least_squares_slope([1.0], [5.0]) is None
    assert least_squares_slope([1.0, 1.0], [5.0, 6.0]) is None


def test_the_day_table_has_one_line_a_simulated_day_with_the_day_s_last_sample():
    samples = samples_of(lambda day: 900 + int(day) * 10, 3)
    table = day_table(samples, 0.0, FACTOR, 3)
    assert [line.split()[:3] for line in table[1:]] == [
        ["1", str(7000 + 900), "900"], ["2", str(7000 + 910), "910"], ["3", str(7000 + 920), "920"]]
