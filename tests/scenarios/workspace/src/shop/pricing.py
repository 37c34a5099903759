PRICES = {"apple": 0.5, "bread": 2.25, "coffee": 7.0}


def price_of(sku: str) -> float:
    return PRICES[sku]


def apply_discount(total: float, percent: float) -> float:
    return round(total * (1 - percent / 100), 2)
