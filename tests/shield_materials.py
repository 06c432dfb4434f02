"""Materials and a three-layer shield shared by the weight-window tests."""
import halcyte_core as h


def concrete():
    return h.Material({"H": 0.01, "O": 0.532, "Si": 0.337, "Al": 0.034, "Na": 0.029, "Ca": 0.044,
                       "Fe": 0.014}, 2.3)


def steel():
    return h.Material({"Fe": 0.98, "C": 0.005, "Mn": 0.015}, 7.85)


def lead():
    return h.Material({"Pb": 1.0}, 11.35)


def three_layer_shield():
    return [h.Layer(30.0, concrete()), h.Layer(5.0, steel()), h.Layer(5.0, lead())]
