"""BuildupResult records shared by the fit tests."""
import halcyte_core as hc


def make_result(buildup, pk=None, std_dev=None):
    result = hc.BuildupResult()
    result.buildup = dict(buildup)
    if pk is not None:
        result.pk = dict(pk)
    if std_dev is not None:
        result.mc_std_dev = dict(std_dev)
    return result
