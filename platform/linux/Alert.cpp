// placeholder: replaced by the GTK alert
