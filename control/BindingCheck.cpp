// The binding check: a history of passes per robot with the tracked point's predicted path, and
// the comparison of that path with the blob's over a window. The prediction runs in a frame of
// its own; the comparison fits the one rotation that best lays the predicted path on the
// observed one, so neither the robot's heading nor its place has to be known, only how its
// path bends and how far it goes.
#include "control/BindingCheck.h"

#include <cmath>

constexpr double kIntegrationStepS = 0.005;  // [s] longest step of the predicted motion
constexpr double kTurnShownDeg = 20.0;       // [deg] a path bend this large counts as a turn
constexpr double kTurnSegmentPx = 10.0;      // [px] least length of a segment whose bend counts
constexpr double kStillShare = 0.3;  // [1] a blob that covers less of its predicted path stands
constexpr int kLeapReports = 2;      // reports in a row that make a leap
constexpr double kRadToDeg = 180.0 / 3.141592653589793;

const char* bindingFaultText(BindingFault fault) {
    switch (fault) {
        case BindingFault::None:
            return "binding consistent";
        case BindingFault::StandsStill:
            return "blob stands still while told to drive";
        case BindingFault::MovesUnbidden:
            return "blob moves while told to stand";
        case BindingFault::TurnsAgainst:
            return "blob turns against the wheels";
        case BindingFault::MovesOtherWay:
            return "blob moves another way than told";
        case BindingFault::Jumps:
            return "blob leaps farther than the wheels go";
    }
    return "binding consistent";
}

void clearBindingHistory(BindingHistory* h) {
    *h = BindingHistory{};
    h->mismatchSinceS = -1.0;
    h->lastJudgedS = -1.0;
}

static const BindingSample& sampleAt(const BindingHistory& h, int k) {
    return h.samples[(h.start + k) % kBindingSamples];
}

static BindingSample& newestSample(BindingHistory* h) {
    return h->samples[(h->start + h->count - 1) % kBindingSamples];
}

// Moves the predicted robot on for dt seconds under the commands left and right.
static void predictMotion(BindingHistory* h, const BindingModel& m, double left, double right,
                          double dt) {
    const int steps = static_cast<int>(std::ceil(dt / kIntegrationStepS));
    const double step = dt / steps;
    const double follow = m.motorLagS > 0.0 ? 1.0 - std::exp(-step / m.motorLagS) : 1.0;
    for (int k = 0; k < steps; ++k) {
        h->wheelLeft += (left - h->wheelLeft) * follow;
        h->wheelRight += (right - h->wheelRight) * follow;
        const double v = (h->wheelLeft + h->wheelRight) / 2.0 * m.pxPerUnitS;            // [px/s]
        const double w = (h->wheelRight - h->wheelLeft) * m.pxPerUnitS / m.wheelBasePx;  // [rad/s]
        const double mid = h->poseTheta + w * step / 2.0;
        // Image y grows downwards, headings turn counter-clockwise.
        h->poseX += v * std::cos(mid) * step;
        h->poseY -= v * std::sin(mid) * step;
        h->poseTheta += w * step;
    }
}

// Adds a pass that lies at most maxGapS after the newest sample.
static void addSample(BindingHistory* h, const BindingObservation& o, const BindingModel& m) {
    if (h->count > 0) {
        BindingSample& last = newestSample(h);
        const double dt = o.timeS - last.timeS;
        if (dt < kBindingMergeS) {
            if (o.reported) {
                last.sumX += o.x;
                last.sumY += o.y;
                ++last.reports;
            }
            last.left = o.left;
            last.right = o.right;
            last.mayDeviate = last.mayDeviate || o.mayDeviate;
            return;
        }
        predictMotion(h, m, last.left, last.right, dt);
    }
    BindingSample s{};
    s.timeS = o.timeS;
    if (o.reported) {
        s.sumX = o.x;
        s.sumY = o.y;
        s.reports = 1;
    }
    s.predX = h->poseX - m.rearOffsetPx * std::cos(h->poseTheta);
    s.predY = h->poseY + m.rearOffsetPx * std::sin(h->poseTheta);
    s.left = o.left;
    s.right = o.right;
    s.mayDeviate = o.mayDeviate;
    if (h->count == kBindingSamples) {
        h->start = (h->start + 1) % kBindingSamples;
        --h->count;
    }
    h->samples[(h->start + h->count) % kBindingSamples] = s;
    ++h->count;
}

namespace {
struct Point {
    double x, y;
};
struct Anchor {
    double obsX, obsY, predX, predY;
    int reports;
};
}  // namespace

static double length(Point p) {
    return std::hypot(p.x, p.y);
}

// Signed turn [deg] from the direction of a to that of b, counter-clockwise in the image (y down).
static double turnDeg(Point a, Point b) {
    return std::atan2(-(a.x * b.y - a.y * b.x), a.x * b.x + a.y * b.y) * kRadToDeg;
}

// Bend [deg] of a path of n points from its first segment to its last; false when either is too
// short for its direction to be known.
static bool pathTurnDeg(const Point* p, int n, double* deg) {
    const Point first = {p[1].x - p[0].x, p[1].y - p[0].y};
    const Point last = {p[n - 1].x - p[n - 2].x, p[n - 1].y - p[n - 2].y};
    if (length(first) < kTurnSegmentPx || length(last) < kTurnSegmentPx) {
        return false;
    }
    *deg = turnDeg(first, last);
    return true;
}

// Both bends are clear turns, one each way.
static bool turnsAgainst(double predTurn, double obsTurn) {
    return std::fabs(predTurn) >= kTurnShownDeg && std::fabs(obsTurn) >= kTurnShownDeg &&
           (predTurn > 0.0) != (obsTurn > 0.0);
}

// The most likely way a blob that failed the comparison disobeyed, from its path's length.
static BindingFault classify(const Point* obs, double predPath, int n, const BindingThresholds& t) {
    if (predPath < t.residualPx) {
        return BindingFault::MovesUnbidden;
    }
    double obsPath = 0.0;
    for (int k = 1; k < n; ++k) {
        obsPath += length({obs[k].x - obs[k - 1].x, obs[k].y - obs[k - 1].y});
    }
    if (obsPath < kStillShare * predPath) {
        return BindingFault::StandsStill;
    }
    return BindingFault::MovesOtherWay;
}

// Start of the window that ends at the newest sample: windowS before it, or later, just after
// the newest pass in which the robot may have deviated. Negative when no window can be judged.
static double windowStartOf(const BindingHistory& h, const BindingThresholds& t) {
    const double now = sampleAt(h, h.count - 1).timeS;
    double start = now - t.windowS;
    for (int k = h.count - 1; k >= 0; --k) {
        const BindingSample& s = sampleAt(h, k);
        // A sample's commands are in force until the next one, so the one just before the window
        // counts too.
        if (s.mayDeviate) {
            if (k == h.count - 1) {
                return -1.0;
            }
            start = std::fmax(start, sampleAt(h, k + 1).timeS);
            break;
        }
        if (s.timeS < start - t.settleS) {
            break;
        }
    }
    if (now - start < t.minWindowS || sampleAt(h, 0).timeS > start - t.settleS) {
        return -1.0;
    }
    return start;
}

BindingJudgement judgeBindingWindow(const BindingHistory& h, const BindingThresholds& t) {
    BindingJudgement j{false, BindingFault::None, 0.0, 0.0, false, 0.0};
    if (h.count < 2 || t.anchors < 3) {
        return j;
    }
    const double windowStart = windowStartOf(h, t);
    if (windowStart < 0.0) {
        return j;
    }
    const double span = sampleAt(h, h.count - 1).timeS - windowStart;
    constexpr int kMaxAnchors = 32;
    const int anchors = t.anchors < kMaxAnchors ? t.anchors : kMaxAnchors;
    Anchor sums[kMaxAnchors] = {};
    for (int k = h.count - 1; k >= 0; --k) {
        const BindingSample& s = sampleAt(h, k);
        if (s.timeS < windowStart) {
            break;
        }
        if (s.reports == 0) {
            continue;
        }
        int a = static_cast<int>((s.timeS - windowStart) / span * anchors);
        a = a >= anchors ? anchors - 1 : a;
        sums[a].obsX += s.sumX;
        sums[a].obsY += s.sumY;
        sums[a].predX += s.predX * s.reports;
        sums[a].predY += s.predY * s.reports;
        sums[a].reports += s.reports;
    }
    if (sums[0].reports == 0 || sums[anchors - 1].reports == 0) {
        return j;
    }
    Point obs[kMaxAnchors];
    Point pred[kMaxAnchors];
    int n = 0;
    for (int a = 0; a < anchors; ++a) {
        if (sums[a].reports > 0) {
            const double r = sums[a].reports;
            obs[n] = {sums[a].obsX / r, sums[a].obsY / r};
            pred[n] = {sums[a].predX / r, sums[a].predY / r};
            ++n;
        }
    }
    if (n < 3) {
        return j;
    }
    // Displacements from the first anchor, and the rotation that lays the predicted ones best
    // on the observed ones (least squares).
    double cross = 0.0;
    double dot = 0.0;
    double predPath = 0.0;
    for (int k = 1; k < n; ++k) {
        const Point o = {obs[k].x - obs[0].x, obs[k].y - obs[0].y};
        const Point p = {pred[k].x - pred[0].x, pred[k].y - pred[0].y};
        cross += p.x * o.y - p.y * o.x;
        dot += p.x * o.x + p.y * o.y;
        predPath += length({pred[k].x - pred[k - 1].x, pred[k].y - pred[k - 1].y});
    }
    const double phi = std::atan2(cross, dot);
    const double c = std::cos(phi);
    const double sn = std::sin(phi);
    double squares = 0.0;
    for (int k = 1; k < n; ++k) {
        const Point o = {obs[k].x - obs[0].x, obs[k].y - obs[0].y};
        const Point p = {pred[k].x - pred[0].x, pred[k].y - pred[0].y};
        const double ex = c * p.x - sn * p.y - o.x;
        const double ey = sn * p.x + c * p.y - o.y;
        squares += ex * ex + ey * ey;
    }
    j.judged = true;
    j.residualPx = std::sqrt(squares / (n - 1));
    j.tolerancePx = t.residualPx + t.residualShare * predPath;
    double predTurn = 0.0;
    double obsTurn = 0.0;
    j.turnsKnown = pathTurnDeg(pred, n, &predTurn) && pathTurnDeg(obs, n, &obsTurn);
    if (j.turnsKnown) {
        j.turnGapDeg = std::remainder(obsTurn - predTurn, 360.0);
    }
    // A path that bends otherwise than predicted can lie within the length-scaled tolerance.
    if (j.residualPx > j.tolerancePx ||
        (j.turnsKnown && std::fabs(j.turnGapDeg) > t.turnToleranceDeg)) {
        j.fault = classify(obs, predPath, n, t);
        if (j.fault == BindingFault::MovesOtherWay && j.turnsKnown &&
            turnsAgainst(predTurn, obsTurn)) {
            j.fault = BindingFault::TurnsAgainst;
        }
    }
    return j;
}

BindingFault checkBinding(BindingHistory* h, const BindingObservation& o, const BindingModel& model,
                          const BindingThresholds& t) {
    // After a long gap (the controller stopped for a prompt) or a clock that stepped back, the
    // robot may have been told things the history never saw.
    if (h->count > 0) {
        const double dt = o.timeS - newestSample(h).timeS;
        if (dt > t.maxGapS || dt < 0.0) {
            clearBindingHistory(h);
        }
    }
    addSample(h, o, model);
    BindingFault leap = BindingFault::None;
    h->deviatedSinceReport = h->deviatedSinceReport || o.mayDeviate;
    if (o.reported) {
        const BindingSample& s = newestSample(h);
        bool far = false;
        if (h->hasReport) {
            const double step = std::hypot(o.x - h->lastReportX, o.y - h->lastReportY);
            double reach =
                t.jumpPx + t.jumpShare * std::hypot(s.predX - h->lastPredX, s.predY - h->lastPredY);
            // A robot that touched something or was steered by its firmware went where it was
            // pushed or steered, but no faster than its wheels go.
            if (h->deviatedSinceReport) {
                reach += t.deviateUnits * model.pxPerUnitS * (o.timeS - h->lastReportS);
            }
            far = step > reach;
        }
        if (far) {
            ++h->leapReports;
            leap = h->leapReports >= kLeapReports ? BindingFault::Jumps : BindingFault::None;
        } else {
            h->hasReport = true;
            h->lastReportS = o.timeS;
            h->lastReportX = o.x;
            h->lastReportY = o.y;
            h->lastPredX = s.predX;
            h->lastPredY = s.predY;
            h->deviatedSinceReport = false;
            h->leapReports = 0;
        }
    }
    if (leap != BindingFault::None) {
        return leap;
    }
    if (h->lastJudgedS >= 0.0 && o.timeS - h->lastJudgedS < t.judgeEveryS) {
        return BindingFault::None;
    }
    h->lastJudgedS = o.timeS;
    const BindingJudgement j = judgeBindingWindow(*h, t);
    if (!j.judged || j.fault == BindingFault::None) {
        h->mismatchSinceS = -1.0;
        return BindingFault::None;
    }
    if (h->mismatchSinceS < 0.0) {
        h->mismatchSinceS = o.timeS;
    }
    return o.timeS - h->mismatchSinceS >= t.confirmS ? j.fault : BindingFault::None;
}
