// placeholder: replaced by the bounded reader
